// The channel interfaces: byte streams that every reader, writer and filter
// of the system implements, and the two filter bases.
//
// Reads return -1 when no byte can be delivered (end of data or error);
// callers then ask get_error() whether it was an error.  Error codes are the
// runtime's (see channel_error below).
//
// Ownership: a filter input channel owns its source while the source's
// _inhibit is 0: close() closes such a source, and the destructor closes and
// destroys it.  A source that must outlive its wrapper is inhibited first.
#pragma once

// Error codes reported by channels.
enum channel_error {
    CHANNEL_OK = 0,
    CHANNEL_ARCHIVE_TOO_LARGE = 5,  // an archive would pass 2 GB
    CHANNEL_NETWORK_ERROR = 12,     // the package stream broke
    CHANNEL_READ_ERROR = 14,        // a read failed or data is corrupt
    CHANNEL_WRITE_ERROR = 15,       // a write failed
    CHANNEL_OPEN_ERROR = 16,        // the file could not be opened
    CHANNEL_FORMAT_ERROR = 17,      // malformed archive structure
};

// What a channel error code means, in words for people.
inline const char* channel_error_text(int code) {
    switch (code) {
    case CHANNEL_ARCHIVE_TOO_LARGE:
        return "the archive would pass 2 GB";
    case CHANNEL_NETWORK_ERROR:
        return "the package stream broke off";
    case CHANNEL_READ_ERROR:
        return "the data cannot be read, or it is damaged or truncated";
    case CHANNEL_WRITE_ERROR:
        return "a write failed";
    case CHANNEL_OPEN_ERROR:
        return "the file cannot be opened";
    case CHANNEL_FORMAT_ERROR:
        return "the package archive is malformed";
    default:
        return "channel error";
    }
}

class input_channel {
  public:
    virtual int read() = 0;
    virtual int read(unsigned char* buffer, int count) = 0;
    virtual long ignore(long count) = 0;
    virtual void close() = 0;
    virtual ~input_channel() = default;
    virtual int get_error() = 0;
    virtual void inhibit(int value) { _inhibit = value; }
    virtual bool is_to_be_deleted() const { return _inhibit == 0; }

  protected:
    int _inhibit = 0;
};

class output_channel {
  public:
    virtual void write(int byte) = 0;
    virtual void write(unsigned char* buffer, int count) = 0;
    virtual void flush() = 0;
    virtual void close() = 0;
    virtual int get_error() = 0;
    virtual ~output_channel() = default;
};

class filter_input_channel : public input_channel {
  public:
    explicit filter_input_channel(input_channel* channel) : _channel(channel) {}
    filter_input_channel(const filter_input_channel&) = delete;
    filter_input_channel& operator=(const filter_input_channel&) = delete;
    ~filter_input_channel() override { release_source(); }

    int read() override { return _channel->read(); }
    int read(unsigned char* buffer, int count) override { return _channel->read(buffer, count); }
    long ignore(long count) override { return _channel->ignore(count); }
    void close() override {
        if (_channel != nullptr && _channel->is_to_be_deleted())
            _channel->close();
    }
    int get_error() override { return _channel->get_error(); }

  protected:
    // The destructor step: close and destroy the source unless inhibited.
    void release_source() {
        if (_channel != nullptr && _channel->is_to_be_deleted()) {
            _channel->close();
            delete _channel;
        }
        _channel = nullptr;
    }
    input_channel* _channel;
};

class filter_output_channel : public output_channel {
  public:
    explicit filter_output_channel(output_channel* channel) : _channel(channel) {}
    filter_output_channel(const filter_output_channel&) = delete;
    filter_output_channel& operator=(const filter_output_channel&) = delete;

    void write(int byte) override { _channel->write(byte); }
    void write(unsigned char* buffer, int count) override { _channel->write(buffer, count); }
    void flush() override { _channel->flush(); }
    void close() override {
        flush();
        _channel->close();
    }
    int get_error() override { return _channel->get_error(); }

  protected:
    output_channel* _channel;
};
