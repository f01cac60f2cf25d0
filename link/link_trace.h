// The result lines of the link operations: "return data = %hx" (and "%x"
// for the two that answer a flag word), written like trace_scope::result.
#pragma once

#include "engine/run/trace.h"

inline int link_result_hx(const trace_scope& scope, int value) {
    FSD_TRACE_LINE_(4, " [I] ", scope.function(), "return data = %hx",
                    static_cast<unsigned short>(value));
    return value;
}

inline int link_result_x(const trace_scope& scope, int value) {
    FSD_TRACE_LINE_(4, " [I] ", scope.function(), "return data = %x", static_cast<unsigned>(value));
    return value;
}

// return LINK_RETURN(rc); inside a function that declared TRACE_SCOPE.
#define LINK_RETURN(value) link_result_hx(trace_scope_, (value))
#define LINK_RETURN_X(value) link_result_x(trace_scope_, (value))
