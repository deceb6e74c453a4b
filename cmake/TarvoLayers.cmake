# The layers of the server's libraries, lowest first: a library links and includes only libraries of
# the layers below its own, and of its own layer unless that layer's libraries are siblings. A lower
# library that must reach a higher one declares an interface that the higher one implements and
# registers at start-up (in the call model or the start-up seam). DEVELOPERS.md shows this table
# ("python3 cmake/check_layers.py doc build/test/layers DEVELOPERS.md --write" writes it there).
include(${CMAKE_CURRENT_LIST_DIR}/TarvoLayerCheck.cmake)

tarvo_layer("base library" velklib_core velklib_net velklib_directory velklib_sound velklib_codec velklib)
tarvo_layer("platform stand-ins" com_result com com_remote cds cdrdb pq_text perf lcr_api watchdogd vbscript
            vbscript_com scriptsign service_base)
tarvo_layer("codecs and ASN.1" codecs asn asn_*)
tarvo_layer("protocol stacks" SIBLINGS sipstack h323)
tarvo_layer("call model and start-up seam" VkTCL startup_seam pbx_services media_settings com_remote_service)
tarvo_layer("configuration" config lcr)
tarvo_layer("registry" Gatekeeper)
tarvo_layer("media engine" media)
tarvo_layer("server services" SIBLINGS OnHoldFileManager mail)
tarvo_layer("call control" PBXControl)
tarvo_layer("call services" SIBLINGS Scripting Voicemail)
tarvo_layer("front ends" SIBLINGS VkSIP h323integration standby)
tarvo_layer("service host" service_core)
tarvo_layer("administration" COM)
tarvo_layer("tools and tests" *_test_support tarvo_test_* h323integration_test_phone media_jitter_sim media_echo_sim
            seam_probe settings_catalog bench_* trilcrll_fake_*)

# The check run again over the sources as they are (an include added since the configure), the check
# itself on a small tree, and the table in DEVELOPERS.md.
add_test(NAME layers_tree_holds
         COMMAND ${Python3_EXECUTABLE} ${TARVO_LAYER_CHECK_SCRIPT} check ${CMAKE_BINARY_DIR}/layers)
add_test(NAME layers_check_names_the_edge COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/layers_test.sh ${CMAKE_SOURCE_DIR})
add_test(NAME layers_doc_current
         COMMAND ${Python3_EXECUTABLE} ${TARVO_LAYER_CHECK_SCRIPT} doc ${CMAKE_BINARY_DIR}/layers
                 ${CMAKE_SOURCE_DIR}/DEVELOPERS.md)
set_tests_properties(layers_tree_holds layers_check_names_the_edge layers_doc_current PROPERTIES LABELS layers TIMEOUT 120)
