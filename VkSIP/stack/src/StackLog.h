// Log lines of the transport, transaction and DNS code. A file may name its subsystem by defining
// SIPSTACK_SUBSYSTEM before it includes this header.
#pragma once

#include "sipstack/Log.h"

#ifndef SIPSTACK_SUBSYSTEM
#define SIPSTACK_SUBSYSTEM ::sipstack::Subsystem::TRANSPORT
#endif

#define SLOG_ERR(expr) SIPSTACK_ERR(SIPSTACK_SUBSYSTEM, expr)
#define SLOG_WARNING(expr) SIPSTACK_WARN(SIPSTACK_SUBSYSTEM, expr)
#define SLOG_INFO(expr) SIPSTACK_INFO(SIPSTACK_SUBSYSTEM, expr)
#define SLOG_DEBUG(expr) SIPSTACK_DEBUG(SIPSTACK_SUBSYSTEM, expr)
#define SLOG_STACK(expr) SIPSTACK_STACK(SIPSTACK_SUBSYSTEM, expr)
