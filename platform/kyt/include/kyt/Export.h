/*
 * Gives marked symbols default visibility when KYT_BUILD is defined, otherwise nothing.
 */
#pragma once
#if defined(KYT_BUILD)
#define KYT_API __attribute__((visibility("default")))
#else
#define KYT_API
#endif
