// Whether this build runs under AddressSanitizer: SORV_ASAN is defined
// there, by either compiler's own word for it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SORV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORV_ASAN 1
#endif
#endif
