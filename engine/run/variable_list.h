// variable_list: the package's variables, name -> value, used for $(name)
// substitution.
#pragma once

#include <map>

#include "engine/strings/ustring.h"

class variable_list {
  public:
    void set(const ustring& name, const ustring& value) { _vars[name] = value; }
    // The value or null.
    const ustring* find(const ustring& name) const;
    void remove(const ustring& name) { _vars.erase(name); }
    void clear() { _vars.clear(); }
    size_t count() const { return _vars.size(); }
    const std::map<ustring, ustring>& all() const { return _vars; }

    // Replaces every "$(name)" whose name is defined by its value, in one
    // pass (values are not substituted again).  Unknown names and unclosed
    // "$(" stay as they are.
    ustring substitute_variables(const ustring& text) const;

  private:
    std::map<ustring, ustring> _vars;
};
