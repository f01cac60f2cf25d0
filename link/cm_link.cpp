// cm_link: the class, its copies and defaults, the mode, the definition
// keys and make_CmLink.
#include "link/cm_link.h"

#include "engine/run/export.h"

// Every constructor runs init before it sets a link field, because _follow_links and _hard_link
// have no initializer in the class and get_mode reads them. A default link is therefore symbolic,
// with both flags 0.
cm_link::cm_link() {
    init();
}

cm_link::cm_link(const pathname& source, const pathname& destination) {
    init();
    _source = source;
    _destination = destination;
}

cm_link::cm_link(const ustring& source, const ustring& destination) {
    init();
    _source = source;
    _destination = destination;
}

cm_link::cm_link(const cm_link& other) : cm_file(other) {
    init();
    copy_from(other);
}

cm_link::cm_link(const file_system_object& other) : cm_file(other) {
    init();
}

cm_link& cm_link::operator=(const cm_link& other) {
    if (this == &other)
        return *this;
    cm_file::operator=(other);
    copy_from(other);
    return *this;
}

cm_link::~cm_link() = default;

void cm_link::init() {
    field_table::init(*this, link_fields());
}

void cm_link::copy_from(const cm_link& other) {
    if (this == &other)
        return;
    field_table::copy(*this, other, link_fields());
}

cm_link* cm_link::build() {
    return new cm_link();
}

cm_link* cm_link::clone() const {
    return new cm_link(*this);
}

bool cm_link::operator==(const codable& other) const {
    const auto* link = dynamic_cast<const cm_link*>(&other);
    // The static type of *link is cm_link, so this picks the overload that compares fields;
    // comparing with the codable reference itself would call this method again without end.
    return link != nullptr && *this == *link;
}

bool cm_link::operator==(const cm_link& other) const {
    return _destination.compare(other._destination) == 0 && _source.compare(other._source) == 0 &&
           _follow_links == other._follow_links && _hard_link == other._hard_link;
}

cm_link::mode cm_link::get_mode() const {
    if (_follow_links != 0)
        return _hard_link != 0 ? mode::invalid : mode::followed;
    return _hard_link != 0 ? mode::hard : mode::symbolic;
}

// Overwrites the link's own path in _source. setup_follow_links_source reads the link at that
// path, so it has to run first, as load arranges; a repeated call changes nothing more.
void cm_link::take_follow_links_source() {
    _source = _follow_links_source;
}

pathname cm_link::hard_link_source() const {
    pathname source = _source;
    // Variables go in before the test for a leading slash, since a value may itself start with
    // one. With _destination /opt/app/tool, a _source of lib/tool gives /opt/app/lib/tool; an
    // absolute path is kept and an empty one stays empty.
    if (_package != nullptr)
        source = _package->get_variables().substitute_variables(_source);
    if (!source.is_empty() && source[0] != u'/')
        source = _destination.get_parent().join(source).make_absolute();
    return source;
}

int cm_link::set_definition(const ustring& key, const ustring& text) {
    if (key == ustring("source_file")) {
        _source = text;
        return 1;
    }
    if (field_table::set_from_text(*this, link_fields(), key, text) > 0)
        return 1;
    return cm_file::set_definition(key, text);
}

void cm_link::get_carried_paths(std::vector<carried_path>& out) const {
    if (get_mode() == mode::followed) {
        cm_file::get_carried_paths(out);
        return;
    }
    out.push_back({_destination, path_role::destination});
    if (!_service_path.is_empty())
        out.push_back({_service_path, path_role::service_path});
    // Reports the resolved path, the same one create_link uses, rather than the possibly relative
    // text in _source.
    if (get_mode() == mode::hard)
        out.push_back({hard_link_source(), path_role::destination});
}

FSD_EXPORT codable* make_CmLink() {
    return cm_link::build();
}
