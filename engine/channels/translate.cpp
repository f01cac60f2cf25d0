// file::translate_to_utf8: packaging converts text files from the locale's
// character set to UTF-8.
#include <cerrno>

#include "engine/channels/file_channel.h"
#include "engine/channels/translate_input_channel.h"
#include "engine/files/file.h"

int file::translate_to_utf8(const pathname& dest) {
    auto* source = new file_input_channel(_path);
    if (source->get_error() != 0) {
        errno = source->get_errno() != 0 ? source->get_errno() : EIO;
        delete source;
        return fail();
    }
    // The filter owns the source from here on.
    translate_input_channel input(source, "UTF-8", translate_input_channel::locale_code_set());
    file_output_channel output(dest, 0);
    unsigned char buffer[16384];
    while (output.get_error() == 0) {
        const int n = input.read(buffer, static_cast<int>(sizeof(buffer)));
        if (n < 0)
            break;
        output.write(buffer, n);
    }
    output.close();
    if (input.get_error() != 0) {
        // A source that cannot be read reports its own reason; text that
        // is not valid in the locale's code set is EILSEQ.
        errno = source->get_error() != 0 && source->get_errno() != 0 ? source->get_errno() : EILSEQ;
        return fail();
    }
    if (output.get_error() != 0) {
        errno = output.get_errno() != 0 ? output.get_errno() : EIO;
        return fail();
    }
    return 1;
}
