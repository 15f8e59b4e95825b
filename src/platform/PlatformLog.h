// Logging from inside the platform layer, without depending on the runtime above it.
//
// The layer writes records with the same LOG_* statements as the rest of the suite; each
// record goes to a hook that the runtime's log installs when it is linked in, so that the
// lines end up in the process's one log with their file and line. Without a hook (a program
// that links the layer alone) the records are dropped. Include this only from the layer's own
// .cpp files: the runtime's Log.h defines the same statement names for the layers above.
#pragma once

#include "platform/LogHook.h"

#define PLATFORM_LOG(level) ::Platform::LogLine(::Platform::LogLevel::level, __FILE__, __LINE__)
#define LOG_DEBUG PLATFORM_LOG(debug)
#define LOG_VERBOSE PLATFORM_LOG(verbose)
#define LOG_INFO PLATFORM_LOG(info)
#define LOG_NOTICE PLATFORM_LOG(notice)
#define LOG_WARNING PLATFORM_LOG(warning)
#define LOG_ERROR PLATFORM_LOG(error)
