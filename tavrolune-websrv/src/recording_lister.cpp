/*
 * Lists recordings on one thread, named "listing", that starts with the first request. Requests
 * queue under mutex_ with their source and a weak mailbox. The thread takes every waiting request
 * of the first one's source, lists once with the lock released, and delivers one shared payload to
 * each open mailbox. An unchanged listing reuses the previous payload while any holder keeps it
 * alive, and a listing of 1 MiB or more trims the heap afterwards.
 */
#include "tavrolune-websrv/src/recording_lister.hpp"

#include <malloc.h>

#include <algorithm>

#include "tavrolune-core/src/thread.hpp"
#include "tavrolune-websrv/src/context.hpp"
#include "tavrolune-websrv/src/recordings.hpp"

namespace tavrolune_websrv {

namespace {

// A listing this large leaves, once freed, memory that the allocator would otherwise keep.
constexpr std::size_t kTrimAfterAnswer = std::size_t{1} << 20;

}  // namespace

std::shared_ptr<RecordingLister> make_recording_lister(const SystemRoot& root) {
    return std::make_shared<RecordingLister>(root);
}

tavrolune::Result<void> RecordingLister::request(const args::Args& settings,
                                                 std::weak_ptr<server::Mailbox> mailbox) {
    std::lock_guard lock(mutex_);
    // The thread starts under the lock, so two simultaneous first requests start only one; if it
    // cannot start, the error is returned and the request is not queued.
    if (!thread_.joinable()) {
        auto started =
            tavrolune::start_named_thread("listing", [this](const std::stop_token& stop) { run(stop); });
        if (!started) return std::move(started).error();
        thread_ = std::move(*started);
    }
    waiting_.push_back({{settings.system, settings.storage_path}, std::move(mailbox)});
    wake_.notify_one();
    return tavrolune::ok();
}

std::size_t RecordingLister::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

void RecordingLister::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // The wait returns false once stop is requested, which ends the loop.
    while (wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) {
        // The requests of the first one's source whose socket is still there.
        const Source source = waiting_.front().source;
        std::vector<std::weak_ptr<server::Mailbox>> mailboxes;
        // Every request of this source is removed, including those whose mailbox is gone or
        // closed, which get no answer. For a queue of A(source 1), B(source 2) and C(source 1,
        // closed), A is listed, C is dropped and B waits for the next round.
        std::erase_if(waiting_, [&](Request& r) {
            if (!(r.source == source)) return false;
            auto box = r.mailbox.lock();
            if (box && !box->closed()) mailboxes.push_back(std::move(r.mailbox));
            return true;
        });
        // With no open mailbox left, nothing is listed and listings_ is not counted.
        if (mailboxes.empty()) continue;
        // The lock is released while listing, so new requests can queue meanwhile; they are
        // answered in a later round.
        lock.unlock();
        list(source, mailboxes);
        lock.lock();
        ++listings_;
    }
}

void RecordingLister::list(const Source& source,
                           const std::vector<std::weak_ptr<server::Mailbox>>& mailboxes) {
    args::Args settings;
    settings.system = source.system;
    settings.storage_path = source.storage_path;
    std::string text = recording_list(settings, root_);
    const bool large = text.size() >= kTrimAfterAnswer;
    // last_answer_ is weak, so the previous payload is reused only while some mailbox still holds
    // it and its bytes equal the new text.
    server::Payload answer = last_answer_.lock();
    if (!answer || !std::equal(answer->begin(), answer->end(), text.begin(), text.end())) {
        answer = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        last_answer_ = answer;
    }
    // The text's buffer is freed now, and the local payload reference is dropped after delivery,
    // so that malloc_trim can return that memory.
    std::string().swap(text);
    for (const auto& mailbox : mailboxes)
        if (auto box = mailbox.lock()) box->deliver(answer);
    answer.reset();
    if (large) ::malloc_trim(0);
}

}  // namespace tavrolune_websrv
