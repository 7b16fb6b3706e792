// ThreadSanitizer suppressions of this test binary (read by the TSan runtime; unused in other builds).
//
// std::exception_ptr counts its references inside libstdc++, which is not built with TSan, so when an
// exception handed between threads (a connection error given to several waiting requests, a failed page
// request read by its waiters) is freed by one thread after another has read it, TSan cannot see the
// order and reports a race that is none. The frames that free it: the exception_ptr release, or (where
// libstdc++ shows no name) the destructor of the exception itself.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:tarnwick::TarnwickError::~TarnwickError\n";
}
