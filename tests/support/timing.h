// Time bounds in tests: sanitizer builds run several times slower.
#pragma once

namespace testsupport {

#ifdef ORV_SANITIZER_BUILD
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace testsupport
