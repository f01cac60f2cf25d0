/*
 * Looks up variables and expands $(name) references in one left-to-right scan, copying plain text
 * through and never rescanning an inserted value.
 */
#include "engine/run/variable_list.h"

const ustring* variable_list::find(const ustring& name) const {
    auto it = _vars.find(name);
    return it == _vars.end() ? nullptr : &it->second;
}

ustring variable_list::substitute_variables(const ustring& text) const {
    const std::u16string& t = text.text();
    std::u16string out;
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        const size_t open = t.find(u"$(", i);
        if (open == std::u16string::npos)
            break;
        out.append(t, i, open - i);
        const size_t close = t.find(u')', open + 2);
        if (close == std::u16string::npos) {
            i = open;  // unclosed: the rest stays as it is
            break;
        }
        // The name ends at the first ")". With X = 1, "$($(X))" first yields the unknown name
        // "$(X"; the scan resumes at index 2, finds X and gives "$(1)".
        const ustring* value = find(ustring(t.substr(open + 2, close - open - 2)));
        if (value) {
            out.append(value->text());
            i = close + 1;
        } else {
            // Unknown: keep "$(" and look for references inside the rest.
            out.append(u"$(");
            i = open + 2;
        }
    }
    out.append(t, i, std::u16string::npos);
    return ustring(std::move(out));
}
