// trace: the runtime's diagnostic trace.
//
// Off by default.  trace::configure() reads "trace_level", "trace_file" and
// "trace_tags" from base_configuration.  A line is written only when its tag
// is enabled (the library uses "common") and the level is above the line's
// threshold: entry, exit and result lines above 4, information " [I] " above
// 3, warnings " [W] " above 2, errors " [E] " above 1, fatal " [F] " at every
// level once the trace is on (level 0 is off and writes nothing).
//
// Use the macros below; they format nothing when the line would not be
// written.
#pragma once

#include <string>

class trace {
  public:
    static int level();
    static void set_level(int level);
    static bool check_tags(const char* tag);
    // Applies the configuration variables (call after changing them).
    static void configure();
    // Sends lines to `path` ("" = standard error).  1 or 0.
    static int set_output(const std::string& path);

    // Building one line: header (tag such as " [I] ", function name), text,
    // then write.  Lines are "<time stamp><tag><function>: <text>\n".
    static void prepare_header(const char* tag, const char* function);
    static void prepare_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void write_trace_text();

    // True when a line of the given threshold would be written.
    static bool enabled(int threshold);

    // Test hook: the lines written since the last call (kept only while
    // capture is on).
    static void set_capture(bool on);
    static std::string take_captured();
};

// Writes ">>>> ENTRY >>>>> " when constructed and "<<<<< EXIT <<<<<" when
// destroyed, for the operation `function` (such as "cm_file::add").
class trace_scope {
  public:
    explicit trace_scope(const char* function);
    ~trace_scope();
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;
    const char* function() const { return _function; }
    // Traces "return data = %d" and returns `value`.
    int result(int value) const;

  private:
    const char* _function;
};

#define FSD_TRACE_LINE_(threshold, tag, fn, ...) \
    do {                                         \
        if (trace::enabled(threshold)) {         \
            trace::prepare_header(tag, fn);      \
            trace::prepare_text(__VA_ARGS__);    \
            trace::write_trace_text();           \
        }                                        \
    } while (0)

// Inside a function that declared TRACE_SCOPE("class::operation").
#define TRACE_SCOPE(name) trace_scope trace_scope_(name)
#define TRACE_I(...) FSD_TRACE_LINE_(3, " [I] ", trace_scope_.function(), __VA_ARGS__)
#define TRACE_W(...) FSD_TRACE_LINE_(2, " [W] ", trace_scope_.function(), __VA_ARGS__)
#define TRACE_E(...) FSD_TRACE_LINE_(1, " [E] ", trace_scope_.function(), __VA_ARGS__)
#define TRACE_F(...) FSD_TRACE_LINE_(0, " [F] ", trace_scope_.function(), __VA_ARGS__)
// return TRACE_RETURN(rc);
#define TRACE_RETURN(value) trace_scope_.result(value)
