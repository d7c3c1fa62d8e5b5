// libpulse recycles its memory through lock-free lists built on atomics that
// ThreadSanitizer cannot see into, so reuse across its threads reads as races
// inside the library. Only those library functions are silenced; races in our
// own callbacks still show. Weak, so that a shared definition may replace it.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_srbchannel_write\n"
         "race:pa_mutex_lock\n";
}
