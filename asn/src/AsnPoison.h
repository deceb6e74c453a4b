// Storage kept for reuse stays poisoned under the address sanitizer, so that a value used after it
// was freed is still reported.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TARVO_ASN_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_ASN_POISON 1
#endif
#endif
#ifdef TARVO_ASN_POISON
#include <sanitizer/asan_interface.h>
#define TARVO_ASN_HIDE(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TARVO_ASN_SHOW(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TARVO_ASN_HIDE(p, n) ((void)(p), (void)(n))
#define TARVO_ASN_SHOW(p, n) ((void)(p), (void)(n))
#endif
