/*
 * Extra entry points of the test build of the plug-in (libchatvault_testhooks.so).
 * The shipped library (libchatvault.so) exports only the three entry points of
 * host_api.h; the test build is compiled from the same sources and adds these,
 * so that tests can fix the random bytes (and so a private exponent) and the
 * clock of one loaded copy. Each loaded copy keeps its own settings.
 */
#ifndef CHATVAULT_TEST_HOOKS_H
#define CHATVAULT_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills length bytes; returns 1 when every byte was filled, 0 otherwise. */
typedef int (*CvRandomSourceFn)(void* context, void* buffer, size_t length);
/* Seconds since 1970-01-01 00:00 UTC. */
typedef int64_t (*CvClockFn)(void* context);

/* A null function restores the system source. */
typedef void (*CvSetRandomSourceFn)(CvRandomSourceFn source, void* context);
typedef void (*CvSetClockFn)(CvClockFn clock, void* context);

#define CV_EXPORT_TEST_SET_RANDOM "chatVaultTestSetRandomSource"
#define CV_EXPORT_TEST_SET_CLOCK "chatVaultTestSetClock"

#ifdef __cplusplus
}
#endif

#endif /* CHATVAULT_TEST_HOOKS_H */
