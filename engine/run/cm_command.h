// cm_command: the engine's command base (the command classes build on it).
#pragma once

#include "engine/codec/codable.h"

class cm_command : public codable {
  public:
    cm_command() = default;
    cm_command(const cm_command& other)
        : codable(other),
          _result(other._result),
          _name(other._name),
          _is_effective(other._is_effective) {}
    cm_command& operator=(const cm_command&) = delete;
    ~cm_command() override = default;

    const ustring& get_name() const { return _name; }
    void set_name(const ustring& name) { _name = name; }
    int get_result() const { return _result; }
    void set_result(int result) { _result = result; }
    int get_is_effective() const { return _is_effective; }
    void set_is_effective(int effective) { _is_effective = effective; }
    cm_command* get_previous() const { return _previous; }
    cm_command* get_next() const { return _next; }
    void set_previous(cm_command* c) { _previous = c; }
    void set_next(cm_command* c) { _next = c; }

  protected:
    int _result = 0;
    ustring _name;
    int _is_effective = 1;
    cm_command* _previous = nullptr;
    cm_command* _next = nullptr;
};
