# The sources that compile apart from the unity batches (CMakeLists.txt turns the batches on). A file
# belongs here when it defines a file-local name (anonymous namespace, static, macro, namespace alias)
# that a neighbour in its library (or in its folder's shared test program) defines too, or uses a name that a neighbour's file-local one would
# hide; the compiler says which with a redefinition or an ambiguity. Paths are relative to the source
# folder, or to the build folder for generated sources; one ending in '/' names every source below it.
set(TARVO_UNITY_APART
  COM/src/ClPhoneEvents.cpp
  COM/src/ClPhoneStatus.cpp
  COM/src/PBXConfig.cpp
  COM/src/PBXEnumerations.cpp
  COM/src/PhoneBookTables.cpp
  COM/src/ServerListTables.cpp
  COM/src/ServerStatusTables.cpp
  COM/src/UserTables.cpp
  Gatekeeper/src/CdrManagerSeam.cpp
  Gatekeeper/src/CdrWriterThread.cpp
  Gatekeeper/src/ResolveAddressParamsImpl.cpp
  Gatekeeper/src/ResolvedDevices.cpp
  Gatekeeper/src/Routing.cpp
  Gatekeeper/src/UserStatus.cpp
  PBXControl/src/CallHubOutgoing.cpp
  PBXControl/src/CallHubRecName.cpp
  PBXControl/src/CtlFsm.cpp
  PBXControl/src/PhoneCallHandler.cpp
  PBXControl/src/ProgressActions.cpp
  PBXControl/src/RecordingControl.cpp
  PBXControl/src/ResolveActions.cpp
  PBXControl/src/ScriptConnectToVC.cpp
  PBXControl/src/TransferActions.cpp
  PBXControl/src/TransferCompletion.cpp
  Scripting/src/ScriptCall.cpp
  Scripting/src/ScriptFileCache.cpp
  Scripting/src/ScriptHost.cpp
  Scripting/src/ScriptLoader.cpp
  Scripting/src/ScriptManager.cpp
  Scripting/src/ScriptSite.cpp
  Scripting/src/ScriptUser.cpp
  VkSIP/src/VkSIPActSubscr.cpp
  VkSIP/src/VkSIPActSubscrNotify.cpp
  VkSIP/src/VkSIPBindingDevice.cpp
  VkSIP/src/VkSIPEndpointMessage.cpp
  VkSIP/src/VkSIPLinkSubscr.cpp
  VkSIP/src/VkSIPRegistrar.cpp
  VkSIP/src/VkSIPSrvSubscrUser.cpp
  VkSIP/stack/src/DnsResolver.cpp
  VkSIP/stack/src/SipMessage.cpp
  VkSIP/stack/src/TcpTransport.cpp
  Voicemail/src/VoicemailStartup.cpp
  asn/gen/
  asn/tests/per_test.cpp
  codecs/src/G729A.cpp
  config/tests/number_data_test.cpp
  h323/source/H323Capability.cpp
  h323/source/H323Channel.cpp
  h323/source/H323GkClientRequests.cpp
  h323/source/H323RemoteEndpoint.cpp
  h323/source/H323T38.cpp
  h323/source/H323Transport.cpp
  h323/tests/media_mode_test.cpp
  h323integration/src/SH323ConnH225Out.cpp
  h323integration/src/SH323ConnH225Quirks.cpp
  h323integration/src/SH323ConnH225Recv.cpp
  h323integration/src/SH323ConnVktcl.cpp
  h323integration/src/SH323ConnVktclInfo.cpp
  mail/src/Mail.cpp
  mail/src/MailReplay.cpp
  mail/src/Sasl.cpp
  mail/src/SmtpClient.cpp
  mail/src/Ssl.cpp
  media/src/audioproc/CachePlayFileAudioBuffer.cpp
  media/src/audioproc/PlayFileAudioBuffer.cpp
  media/src/echo/Lec.cpp
  media/src/echo/LecFilter.cpp
  media/src/echo/Subband.cpp
  media/src/echo/Tde.cpp
  media/src/files/PlayFileChannel.cpp
  media/src/files/RecordFileChannel.cpp
  media/tests/echo/dtmf_talkoff_test.cpp
  media/tools/CodecCommands.cpp
  platform/cdrdb/Definitions.cpp
  platform/cdrdb/src/Sqlite.cpp
  platform/cdrdb/tests/postgres_test.cpp
  platform/com/remote/src/Client.cpp
  platform/com/remote/src/Server.cpp
  platform/com/tests/global_interface_table_test.cpp
  platform/vbscript/tests/operators_test.cpp
  service/src/ComSecurityDcom.cpp
  service/src/DefaultSettings.cpp
  service/src/Firewall.cpp
  velklib/src/MemoryDump.cpp
  velklib/src/NamedPipe.cpp
  velklib/src/StunMessage.cpp
  velklib/src/ThreadPool.cpp
  velklib/tests/netinterface_test.cpp
  velklib/tests/qos_test.cpp
  velklib/tests/socket_test.cpp
)

# _tarvo_unity_targets(<folder> <list variable>): every target of the folder and those below it
function(_tarvo_unity_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _tarvo_unity_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Marks the listed sources in every target that compiles them; run when every folder has been added.
function(_tarvo_unity_mark_apart)
  set(_apart)
  set(_apart_folders)
  foreach(_file ${TARVO_UNITY_APART})
    if(_file MATCHES "/$")
      list(APPEND _apart_folders ${CMAKE_SOURCE_DIR}/${_file} ${CMAKE_BINARY_DIR}/${_file})
    else()
      list(APPEND _apart ${CMAKE_SOURCE_DIR}/${_file} ${CMAKE_BINARY_DIR}/${_file})
    endif()
  endforeach()
  _tarvo_unity_targets(${CMAKE_SOURCE_DIR} _targets)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_source_dir ${_target} SOURCE_DIR)
    get_target_property(_binary_dir ${_target} BINARY_DIR)
    foreach(_src ${_sources})
      if(_src MATCHES "^\\$<")
        continue()
      endif()
      if(IS_ABSOLUTE ${_src})
        set(_path ${_src})
      elseif(EXISTS ${_source_dir}/${_src})
        set(_path ${_source_dir}/${_src})
      else()
        set(_path ${_binary_dir}/${_src})
      endif()
      cmake_path(NORMAL_PATH _path)
      set(_skip OFF)
      if(_path IN_LIST _apart)
        set(_skip ON)
      endif()
      foreach(_folder ${_apart_folders})
        string(FIND "${_path}" "${_folder}" _at)
        if(_at EQUAL 0)
          set(_skip ON)
        endif()
      endforeach()
      if(_skip)
        set_source_files_properties(${_src} TARGET_DIRECTORY ${_target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

if(CMAKE_UNITY_BUILD)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarvo_unity_mark_apart)
endif()
