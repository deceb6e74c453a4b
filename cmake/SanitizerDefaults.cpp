// Linked into every test program: the sanitizers leave fault signals to the base library's translator,
// which the tests of structured exceptions rely on.
extern "C" {
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
         "allow_user_segv_handler=1";
}
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1";
}
}
