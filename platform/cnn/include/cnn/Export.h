/*
 * Gives CNN_API default symbol visibility when CNN_BUILD is defined, otherwise nothing.
 */
#pragma once
#if defined(CNN_BUILD)
#define CNN_API __attribute__((visibility("default")))
#else
#define CNN_API
#endif
