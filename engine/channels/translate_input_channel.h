// translate_input_channel: an input filter that converts text from one
// character set to another with iconv.
//
// Installation reads UTF-8 package data and writes it in the locale's
// character set, so the defaults convert UTF-8 to the code set of the
// current LC_CTYPE locale (nl_langinfo(CODESET); calling setlocale is the
// program's business).  A multibyte sequence split across reads of the
// source is completed by the next read.
//
// A source read that delivers 0 bytes makes this read deliver 0 bytes too.
//
// Errors (get_error() == CHANNEL_READ_ERROR): input that is not valid in the
// source code set, a character the target code set cannot represent, a
// sequence left incomplete at the end of the data, or a pair of code sets
// iconv does not know (reported at construction).  Bytes converted before the
// bad spot are still delivered; the next read then returns -1.  Nothing is
// dropped or replaced silently.  An error of the source (a network error, say)
// passes through unchanged.
//
// Ownership follows filter_input_channel: the source is closed and destroyed
// with the filter unless it was inhibited.
#pragma once

#include <iconv.h>

#include <string>
#include <vector>

#include "engine/channels/channel.h"

class translate_input_channel : public filter_input_channel {
  public:
    // `to_code` empty: the current locale's code set.
    explicit translate_input_channel(input_channel* source,
                                     const std::string& to_code = std::string(),
                                     const std::string& from_code = "UTF-8");
    ~translate_input_channel() override;

    int read() override;
    int read(unsigned char* buffer, int count) override;
    long ignore(long count) override;
    // The filter's own error first, otherwise the source's.
    int get_error() override;

    // The code set of the current LC_CTYPE locale.
    static std::string locale_code_set();

  private:
    // Makes converted bytes available: 1 when there are some, 0 when the
    // source delivered nothing this time, -1 at the end of the data or on
    // an error.
    int fill();
    bool convert();

    iconv_t _cd = reinterpret_cast<iconv_t>(-1);
    int _error = 0;
    bool _ended = false;
    std::vector<char> _in;
    size_t _in_len = 0;  // unconverted bytes at the front of _in
    std::vector<char> _out;
    size_t _out_pos = 0;
    size_t _out_len = 0;
};
