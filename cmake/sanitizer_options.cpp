// Default runtime options of the sanitizers, linked into the checked test
// programs. Each runtime asks for its function at start-up; a variable set in
// the environment still wins.
extern "C" {

// Leaks fail the run; reads past a string's end are checked as strictly as
// the C library would allow.
const char* __asan_default_options() {
  return "detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// The first race ends the test that hit it; reports name both stacks of a
// lock-order inversion. The suppressions are for races inside libraries that
// are not built with the sanitizer (see the file).
const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" VELTOSEND_TSAN_SUPPRESSIONS;
}

}  // extern "C"
