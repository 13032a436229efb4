// Temporary: the seam's reset hooks of parts not yet merged. Weak, so the
// seam's own definitions win once they are linked in.
namespace kxsim::detail {
__attribute__((weak)) void reset_console() {}
__attribute__((weak)) void reset_notify() {}
__attribute__((weak)) void reset_registry() {}
__attribute__((weak)) void reset_scm() {}
__attribute__((weak)) void reset_windows() {}
__attribute__((weak)) void reset_wmi() {}
}  // namespace kxsim::detail
