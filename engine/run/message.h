// spmessage: the package's message list, and the message catalog.
//
// add(number, arg, ..., 0) records a numbered message with text arguments
// (paths in their multibyte form, numbers as decimal text).  The catalog
// gives each number a short text with numbered placeholders %1, %2, ...
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/strings/ustring.h"

struct message_entry {
    int number = 0;
    std::vector<std::string> args;
    // The reason in words (the system's text for an error number, say), for
    // people; empty when the caller had none.  Not an argument: the
    // arguments stay what the message number defines.
    std::string reason;
};

class spmessage {
  public:
    // Arguments are const char* (null ends the list, as does a literal 0),
    // std::string or ustring.
    template <typename... Args>
    void add(int number, const Args&... args) {
        std::vector<std::string> list;
        bool ended = false;
        (append_arg(list, ended, args), ...);
        add_list(number, std::move(list));
    }
    void add_list(int number, std::vector<std::string> args);
    // Called before each message is added (not for appended ones), while
    // set: a run with work still unfinished on other threads finishes it
    // first, so that the messages stay in the order of the run's commands.
    void set_before_add(std::function<void()> hook) { _before_add = std::move(hook); }
    // Moves `other`'s messages to the end of this list, in their order.
    void append(spmessage& other);
    // Gives the message added last its reason in words (nothing when the
    // list is empty).
    void set_last_reason(std::string reason);

    const std::vector<message_entry>& entries() const { return _entries; }
    size_t count() const { return _entries.size(); }
    // How many messages with this number were added.
    int count_of(int number) const;
    bool contains(int number) const { return count_of(number) > 0; }
    void clear() { _entries.clear(); }

    // "NNN: text" with the arguments filled in.  "%rN" in a text stands for
    // ": REASON" when the entry has a reason and for " (error ARGN)" when not.
    static std::string format(const message_entry& entry);
    // The catalog text of a number ("unknown message" text when absent).
    static const char* catalog_text(int number);

  private:
    static void append_arg(std::vector<std::string>& list, bool& ended, const char* s) {
        if (s == nullptr)
            ended = true;
        if (!ended)
            list.emplace_back(s);
    }
    static void append_arg(std::vector<std::string>& list, bool& ended, const std::string& s) {
        if (!ended)
            list.push_back(s);
    }
    static void append_arg(std::vector<std::string>& list, bool& ended, const ustring& s) {
        if (!ended)
            list.push_back(s.to_mbcs());
    }
    static void append_arg(std::vector<std::string>&, bool& ended, std::nullptr_t) { ended = true; }
    // Only a literal 0 terminator is accepted as an integer argument.
    static void append_arg(std::vector<std::string>&, bool& ended, int zero) {
        (void)zero;
        ended = true;
    }
    std::vector<message_entry> _entries;
    std::function<void()> _before_add;
    bool _in_hook = false;
};
