#include "engine/run/package_driver.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <unordered_set>

#include "engine/archive/unzipping_channel.h"
#include "engine/channels/package_stream.h"
#include "engine/codec/codable.h"
#include "engine/files/env.h"
#include "engine/run/cm_add_object.h"
#include "engine/run/cm_package.h"
#include "engine/run/phase_scope.h"
#include "engine/run/phases.h"
#include "engine/run/write_behind.h"

namespace {

// An add command over an object that the caller keeps: it hands the object
// back instead of destroying it.
class borrowed_object_command : public cm_add_object {
  public:
    explicit borrowed_object_command(cm_object* object) : cm_add_object(object) {}
    ~borrowed_object_command() override { release_object(); }
};

}  // namespace

package_driver::package_driver(cm_package& package, package_stream* raw, std::ostream& out)
    : _package(package), _sequence(&package.get_commands()), _raw(raw), _out(out) {}

package_driver::package_driver(cm_package& package, std::vector<cm_object*> objects,
                               package_stream* raw, std::ostream& out)
    : _package(package), _borrowed(std::make_unique<command_list>()), _raw(raw), _out(out) {
    _sequence = _borrowed.get();
    for (cm_object* o : objects)
        _borrowed->push_back(std::make_unique<borrowed_object_command>(o));
}

package_driver::~package_driver() = default;

cm_command* package_driver::first() const {
    return cm_command::first_in_sequence(*_sequence);
}

cm_command* package_driver::next(const cm_command* c) const {
    return c != nullptr ? c->next_in_sequence(_sequence) : first();
}

size_t package_driver::count_after(const cm_command* c) const {
    size_t n = 0;
    for (cm_command* at = next(c); at != nullptr; at = next(at))
        ++n;
    return n;
}

const char* package_driver::phase_name(int phase) {
    switch (phase) {
        case PHASE_EXECUTE:
            return "execute";
        case PHASE_PREPARE:
            return "prepare";
        case PHASE_COMMIT:
            return "commit";
        case PHASE_BEFORE_REBOOT:
            return "before reboot";
        case PHASE_AFTER_REBOOT:
            return "after reboot";
        case PHASE_EXECUTE_END:
            return "execute end";
        case PHASE_PREPARE_END:
            return "prepare end";
        case PHASE_COMMIT_END:
            return "commit end";
        case PHASE_BACKUP:
            return "backup";
        default:
            return "phase";
    }
}

bool package_driver::restart_stream_at(long offset) {
    if (_raw == nullptr || !_raw->reconnect(offset))
        return false;
    ++_reconnects;
    auto reader = std::make_unique<unzipping_channel>(_raw);
    reader->set_bytes_read(offset);
    _package.set_reader(std::move(reader));
    _package.set_connected(1);
    return true;
}

int package_driver::execute_with_resume(cm_command& c, int phase) {
    cm_object* o = c.get_object();
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        // Where the command's entry header starts, unless it reads a new one.
        long header_start = reader != nullptr ? reader->get_bytes_read() : 0;
        const zip_entry* before = reader != nullptr ? reader->get_current_entry() : nullptr;
        const long before_offset = before != nullptr ? before->get_header_offset() : -1;
        const int rc = c.do_execute(phase);
        if (rc != RC_NETWORK_ERROR || attempt >= _max_attempts || _raw == nullptr)
            return rc;

        if (o != nullptr && o->is_during_a_restart()) {
            // The object kept what arrived; the stream continues after it.
            if (!_raw->reconnect(_package.get_current_offset()))
                return rc;
            ++_reconnects;
            _package.set_connected(1);
            continue;
        }
        if (_package.get_skipping()) {
            // The entry was passed over; the next one starts at the offset.
            _package.set_skipping(0);
            restart_stream_at(_package.get_current_offset());
            return rc;
        }
        const zip_entry* now =
            _package.get_reader() != nullptr ? _package.get_reader()->get_current_entry() : nullptr;
        if (now != nullptr && now != before && now->get_header_offset() > before_offset)
            header_start = now->get_header_offset();
        if (!restart_stream_at(header_start))
            return rc;
    }
}

std::string package_driver::report_line(const char* what, int phase, int rc, cm_command& c,
                                        const env::failed_call& f) {
    cm_object* o = c.get_object();
    std::string line = what;
    line += " (";
    line += phase_name(phase);
    line += ", code " + std::to_string(rc) + "): ";
    line += (o != nullptr ? o->get_name() : c.get_name()).to_mbcs();
    if (!f.call.empty()) {
        line += ": " + f.call;
        if (!f.path.empty())
            line += " " + f.path;
        line += ": ";
        line += std::strerror(f.error);
    }
    line += "\n";
    return line;
}

void package_driver::report(const char* what, int phase, int rc, cm_command& c) {
    _out << report_line(what, phase, rc, c, env::current()->last_failed_call());
}

namespace {

unsigned long commit_turns = 0;

}  // namespace

unsigned long package_driver::commit_turn() {
    return commit_turns;
}

namespace {

// A command's result in a phase, kept until the results of the commands
// before it have been taken into account.
struct command_result {
    cm_command* command = nullptr;
    size_t index = 0;  // its place in the sequence
    size_t done = 0;   // commands come to with it
    int rc = RC_OK;
    bool in_check = false;
    bool skipped = false;
    bool deferred = false;  // the result comes from work left to the workers
    std::string line;       // its report line, when it has one
    std::string cause;      // what it failed for, when it failed
    size_t key = 0;         // what its deferred work writes
};

// Unfinished work may wait in the workers for so many commands at most,
// holding so much data.
constexpr size_t write_behind_window = 32;
constexpr size_t write_behind_bytes = 16 << 20;

}  // namespace

void package_driver::run_phase(int phase, bool check, outcome& result) {
    const bool reads_stream = phase == PHASE_EXECUTE || phase == PHASE_PREPARE;
    // Each phase resolves its paths afresh.
    env::current()->forget_resolutions();
    // Commands whose check inserted commands before them: their check
    // result, kept until those commands have run.
    std::map<const cm_command*, int> checked;
    const cm_command* done_last = nullptr;  // the last command finished
    size_t done = 0;
    // The total is told to the progress hook only: without one the
    // sequence is not walked for it.
    size_t total = reads_stream && _progress ? count_after(nullptr) : 0;
    // The cause of the failures so far in this phase while they all had
    // one, how many there were, and how many commands succeeded (a few
    // directories made before their files fail is no success of the run).
    std::string first_cause;
    int alike = 0;
    int succeeded = 0;
    bool causes_differ = false;
    bool stopped = false;
    const bool may_stop_early = reads_stream && _same_cause_limit > 0;

    // What objects keep for the length of the phase is released when it
    // ends, after its workers (declared before them, so it outlives them).
    phase_scope in_phase;
    // Takes one result into account, in sequence order: its report line,
    // the failure count and the early stop.  True when the run stops here.
    std::unique_ptr<write_behind> behind;
    std::unordered_multiset<size_t> keys;  // what unfinished work writes
    auto settle = [&](command_result& r) {
        if (r.deferred) {
            const std::unique_ptr<deferred_work> work = behind->take_oldest();
            if (!work->refused().empty())
                env::current()->record_refusals(work->refused());
            r.rc = work->finish();
            keys.erase(keys.find(r.key));
            if (r.rc != RC_OK) {
                r.in_check = work->in_check();
                r.line = report_line(r.in_check ? "refused" : "failed", phase, r.rc, *r.command,
                                     work->failed());
                if (may_stop_early && !causes_differ)
                    r.cause = failure_cause(r.rc, r.in_check, work->failed());
            }
        }
        _out << r.line;
        if (r.rc == RC_OK) {
            if (!r.skipped)
                ++succeeded;
            return false;
        }
        result.count_failure(r.rc, phase, r.index, r.in_check);
        if (_stop)
            return true;
        if (may_stop_early && !causes_differ) {
            if (alike == 0)
                first_cause = r.cause;
            if (r.cause != first_cause) {
                causes_differ = true;  // no early stop in this phase
            } else if (++alike >= _same_cause_limit && succeeded < alike) {
                result.stopped_after = static_cast<int>(r.done);
                return true;
            }
        }
        return false;
    };
    // Results wait here while work of an earlier command is unfinished.
    std::deque<command_result> waiting;
    auto settle_first = [&] {
        command_result r = std::move(waiting.front());
        waiting.pop_front();
        // After an early stop the rest are still reported (they ran).
        if (settle(r))
            stopped = true;
    };
    auto settle_all = [&] {
        while (!waiting.empty())
            settle_first();
    };
    // Workers finish file operations while the stream is read on, where
    // the run may have them: never when it stops at the first failure.
    if ((phase == PHASE_EXECUTE || phase == PHASE_PREPARE) && _write_behind_threads > 0 && !_stop)
        behind = std::make_unique<write_behind>(_write_behind_threads, write_behind_window,
                                                write_behind_bytes);
    // While work is unfinished, a message of a later command waits for it:
    // the messages stay in command order.  Undone on every way out.
    struct hook_guard {
        cm_package& package;
        bool set = false;
        ~hook_guard() {
            package.set_write_behind(nullptr);
            if (!set)
                return;
            package.get_messages().set_before_add(nullptr);
            env::current()->set_before_refusal(nullptr);
        }
    } guard{_package};
    if (behind) {
        // Refusals alike (a confined run's).
        guard.set = true;
        _package.get_messages().set_before_add(settle_all);
        env::current()->set_before_refusal(settle_all);
    }

    for (cm_command* c = first(); c != nullptr && !stopped; c = next(done_last)) {
        if (phase == PHASE_COMMIT)
            ++commit_turns;
        _package.set_write_behind(nullptr);
        size_t key = 0;  // what the command's work writes, when it may leave it
        if (behind) {
            // May this command run before the results waiting are in?
            // Not when they could stop the run before it, nor when it looks
            // at what unfinished work writes.
            write_behind_object::mode mode = write_behind_object::none;
            auto* o = dynamic_cast<cm_add_object*>(c) != nullptr
                          ? dynamic_cast<write_behind_object*>(c->get_object())
                          : nullptr;
            if (o != nullptr)
                mode = o->write_behind_mode(phase, key);
            else if (!c->is_to_be_executed())
                mode = write_behind_object::beside;
            // The results waiting could stop the run when they all failed
            // alike: as many failures as the limit, more than the successes.
            const int could_fail = alike + static_cast<int>(waiting.size());
            const bool stop_ahead = may_stop_early && !causes_differ &&
                                    could_fail >= _same_cause_limit && succeeded < could_fail;
            if (stop_ahead || mode == write_behind_object::none ||
                (mode == write_behind_object::deferred && keys.count(key) != 0))
                settle_all();
            // Results that are in are taken at once; the oldest is waited
            // for only when the workers have no room.
            while (!waiting.empty() && (!waiting.front().deferred || behind->oldest_done()))
                settle_first();
            while (behind->full())
                settle_first();
            if (stopped)
                break;
            if (mode == write_behind_object::deferred && c->is_to_be_executed() &&
                checked.count(c) == 0) {
                // The object may leave its work to the workers.
                _package.set_write_behind(behind.get());
            }
        }
        const size_t index = done;
        env::current()->forget_failures();
        command_result r;
        r.command = c;
        r.index = index;
        bool in_check = false;
        bool skipped = false;
        int rc = RC_OK;
        if (!c->is_to_be_executed()) {
            skipped = true;
            // Keep the stream in step for the commands that follow.
            if (reads_stream)
                c->skip_data();
        } else if (auto pending = checked.find(c); pending != checked.end()) {
            rc = pending->second;
            in_check = rc != RC_OK;
            checked.erase(pending);
        } else if (check) {
            rc = c->can_execute(phase);
            in_check = rc != RC_OK;
            if (in_check)
                r.line = report_line("refused", phase, rc, *c, env::current()->last_failed_call());
            if (next(done_last) != c) {
                // The check linked in commands before this one: they run
                // first, this command's operation afterwards.
                settle_all();
                _out << r.line;
                checked.emplace(c, rc);
                continue;
            }
        }
        if (in_check) {
            // Keep the stream in step for the commands that follow.
            if (reads_stream)
                c->skip_data();
        } else if (!skipped) {
            rc = reads_stream ? execute_with_resume(*c, phase) : c->do_execute(phase);
            if (rc == RC_PENDING) {
                r.deferred = true;
                keys.insert(key);
                r.key = key;
            } else if (rc != RC_OK)
                r.line = report_line("failed", phase, rc, *c, env::current()->last_failed_call());
        }
        _package.set_write_behind(nullptr);
        done_last = c;
        ++done;
        r.done = done;
        r.rc = rc;
        r.in_check = in_check;
        r.skipped = skipped;
        // A failure is taken into account after the results before it:
        // what it failed for names the messages as they stand then.
        if (rc != RC_OK && !r.deferred)
            settle_all();
        if (rc != RC_OK && !r.deferred && may_stop_early && !causes_differ)
            r.cause = failure_cause(rc, in_check, env::current()->last_failed_call());
        if (reads_stream && _progress) {
            if (done > total)
                total = done + count_after(c);
            unzipping_channel* reader = _package.get_reader();
            _progress(phase, done, total, reader != nullptr ? reader->get_bytes_read() : 0);
        }
        if (!r.deferred && waiting.empty()) {
            if (settle(r))
                return;
            continue;
        }
        waiting.push_back(std::move(r));
    }
    settle_all();
}

std::string package_driver::failure_cause(int rc, bool in_check, const env::failed_call& f) const {
    const std::vector<message_entry>& messages = _package.get_messages().entries();
    // Joined piece by piece: one separator before each piece.
    std::string cause = std::to_string(rc);
    auto piece = [&cause](const std::string& text) {
        cause.push_back(' ');
        cause.append(text);
    };
    piece(in_check ? "check" : "run");
    piece(f.call);
    piece(std::to_string(f.error));
    // The last message, but for the path it names first.
    if (!messages.empty()) {
        const message_entry& m = messages.back();
        piece(std::to_string(m.number));
        piece(m.reason);
        for (size_t i = 1; i < m.args.size(); ++i)
            piece(m.args[i]);
    }
    return cause;
}

package_driver::outcome package_driver::run_phases(const std::vector<int>& phases, bool check) {
    outcome result;
    for (int phase : phases) {
        run_phase(phase, check, result);
        if (_stop && result.failures != 0)
            break;
    }
    return result;
}

std::string package_driver::check_archive_end() {
    for (int attempt = 0;; ++attempt) {
        unzipping_channel* reader = _package.get_reader();
        if (reader == nullptr)
            return "the package has no archive reader";
        const zip_entry* entry = reader->get_next_entry();
        const int code = reader->get_error();
        if (entry == nullptr && code == 0)
            return std::string();
        if (entry != nullptr)
            return "the package holds data after its last object (entry \"" +
                   const_cast<zip_entry*>(entry)->get_name().to_mbcs() + "\")";
        if (code == CHANNEL_NETWORK_ERROR && attempt < _max_attempts &&
            restart_stream_at(reader->get_bytes_read()))
            continue;
        return "the package's central directory is missing or damaged (error " +
               std::to_string(code) + "): the package stream is truncated or corrupt";
    }
}

package_driver::outcome package_driver::remove_direct() {
    outcome result;
    tell(run_state::started);
    env::current()->forget_resolutions();
    // A removal inserts nothing: the sequence is taken once, then walked
    // from its end.
    std::vector<cm_command*> sequence;
    for (cm_command* c = first(); c != nullptr; c = next(c))
        sequence.push_back(c);
    for (size_t i = sequence.size(); i-- > 0;) {
        cm_command& c = *sequence[i];
        cm_object* o = c.get_object();
        // What a remove command removed on install stays removed.
        if (o == nullptr || dynamic_cast<cm_remove_object*>(&c) != nullptr ||
            !c.is_to_be_executed())
            continue;
        env::current()->forget_failures();
        if (!o->is_existing(PHASE_EXECUTE))
            ++result.absent;
        const int rc = o->remove(PHASE_EXECUTE);
        if (rc == RC_OK || rc == RC_NOT_REMOVED)
            continue;
        report("failed", PHASE_EXECUTE, rc, c);
        result.count_failure(rc, PHASE_EXECUTE, i, false);
        if (_stop)
            break;
    }
    tell(result.ok() ? run_state::done : run_state::failed);
    return result;
}

bool package_driver::refused_before_changes(outcome& result) {
    env::current()->forget_resolutions();
    size_t index = 0;
    for (cm_command* c = first(); c != nullptr; c = next(c), ++index) {
        cm_object* o = c->get_object();
        if (o == nullptr || dynamic_cast<cm_add_object*>(c) == nullptr || !c->is_to_be_executed())
            continue;
        env::current()->forget_failures();
        const int rc = o->check_before_changes(PHASE_EXECUTE);
        if (rc == RC_OK)
            continue;
        report("refused", PHASE_EXECUTE, rc, *c);
        result.count_failure(rc, PHASE_EXECUTE, index, true);
        if (_stop)
            break;
    }
    return result.failures != 0;
}

package_driver::outcome package_driver::install_direct() {
    outcome result;
    // Nothing has started when an object refuses the run before any change.
    if (refused_before_changes(result)) {
        result.refused_before_changes = true;
        return result;
    }
    tell(run_state::started);
    run_phase(PHASE_EXECUTE, true, result);
    if (!(_stop && result.failures != 0) && result.stopped_after == 0) {
        result.archive_error = check_archive_end();
        run_phase(PHASE_EXECUTE_END, false, result);
    }
    tell(result.ok() ? run_state::done : run_state::failed);
    return result;
}

void package_driver::drop_staging() {
    env::current()->forget_resolutions();
    for (cm_command* c = first(); c != nullptr; c = next(c)) {
        if (cm_object* o = c->get_object())
            o->remove(PHASE_PREPARE);
    }
}

package_driver::outcome package_driver::install_transactional() {
    outcome result;
    tell(run_state::started);
    run_phase(PHASE_PREPARE, true, result);
    // Nothing reaches a destination before the whole package arrived intact.
    if (result.failures == 0)
        result.archive_error = check_archive_end();
    if (result.failures != 0 || !result.archive_error.empty()) {
        // Nothing has reached the destinations: drop what was staged.
        drop_staging();
        tell(run_state::failed);
        return result;
    }
    tell(run_state::staged);
    for (int phase : {PHASE_PREPARE_END, PHASE_COMMIT, PHASE_COMMIT_END}) {
        if (phase == PHASE_COMMIT)
            tell(run_state::committing);
        run_phase(phase, phase == PHASE_COMMIT, result);
        if (_stop && result.failures != 0)
            break;
    }
    tell(result.ok() ? run_state::done : run_state::failed);
    return result;
}
