// AsyncBatches: how a thread-safe cache's getAllAsync serves many keys without waiting: hits
// at once; the missing keys reserved in the call, each with a waiter of its own, and made by
// one call of the bulk factory on the caller's executor; the keys busy elsewhere joined, as an
// asynchronous get joins them. Not the cache's menu: RessourceCache::getAllAsync is.
//
// Ownership: each key's waiter is owned by the store's list until it is woken, and shares the
// batch, which holds the keys, the handles so far and the caller's completion. The bulk load
// task owns the batch's reservations (asynchronous claims, which keep the table alive) until
// it runs or is dropped. Nothing of this owns the cache: each reaches it through the
// AsyncCore, as a single key's asynchronous get does.
#ifndef REGISTRY_DETAIL_ASYNCBATCHES_HPP
#define REGISTRY_DETAIL_ASYNCBATCHES_HPP

#include <atomic>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "registry/LoadNotRun.hpp"
#include "registry/LoadTask.hpp"
#include "registry/StillWanted.hpp"
#include "registry/detail/AsyncGets.hpp"
#include "registry/detail/AsyncLoads.hpp"
#include "registry/detail/BatchGets.hpp"

namespace registry::detail {

// Reaches the cache's entries, factory and keeper as a friend of the cache's.
template <class Cache>
struct AsyncBatches {
    using Key = typename Cache::key_type;
    using Handle = typename Cache::Handle;
    using Handles = std::vector<Handle>;
    using Core = AsyncCore<Cache>;

    // One batch: its keys, their handles as they come, and the caller's completion, completed
    // once every key's waiter has settled its place, with the handles or the first exception.
    template <class Completion>
    class Batch final : public GiveUpListener {
    public:
        template <class... Arguments>
        Batch(std::vector<Key> asked, std::shared_ptr<Core> reaching, Arguments&&... arguments)
            : keys(std::move(asked)),
              core(std::move(reaching)),
              resources(keys.size()),
              completion(*this, std::forward<Arguments>(arguments)...) {}

        // One key's outcome. The last completes the batch, on the thread that settled it.
        void settle(std::size_t slot, std::exception_ptr error, Handle handle) noexcept {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (error && !failure) failure = std::move(error);
                resources[slot] = std::move(handle);
                if (--unsettled != 0) return;
            }
            if (failure)
                completion.complete(failure, Handles());
            else
                completion.complete(std::exception_ptr(), std::move(resources));
        }

        bool abandoned() const noexcept {
            return givenUp.load(std::memory_order_relaxed) || completion.abandoned();
        }
        // The caller gave the batch up (its completion says abandoned() from now on): its
        // keys that no load has begun on, and that nobody else waits for, are free again at once.
        void gaveUp() noexcept override {
            core->enter([this](Cache& owner) {
                for (const Key& key : keys) AsyncGets<Cache>::withdraw(owner, key);
            });
        }
        // The call that was making the batch failed: nobody will take its outcome.
        void drop() noexcept { givenUp.store(true, std::memory_order_relaxed); }

        const std::vector<Key> keys;
        const std::shared_ptr<Core> core;
        // Until the batch's waiters exist, the call's alone; then under the mutex.
        Handles resources;
        std::size_t unsettled = 0;
        Completion completion;

    private:
        std::mutex mutex;
        std::exception_ptr failure;
        std::atomic<bool> givenUp{false};
    };

    // What settles one key's place in a batch: that key's waiter's completion.
    template <class B>
    struct SlotCompletion {
        SlotCompletion(GiveUpListener& /*waiter*/, std::shared_ptr<B> of, std::size_t at) noexcept
            : batch(std::move(of)), slot(at) {}
        void complete(std::exception_ptr error, Handle handle) noexcept {
            batch->settle(slot, std::move(error), std::move(handle));
        }
        bool abandoned() const noexcept { return batch->abandoned(); }
        const std::shared_ptr<B> batch;
        const std::size_t slot;
    };

    // The one call of the bulk factory for the keys a batch reserved, on the executor.
    template <class B, class Bulk>
    class BulkLoad final : public TaskWork {
    public:
        using Reserved = typename BatchGets<Cache>::Reserved;

        template <class Given>
        BulkLoad(std::shared_ptr<B> of, Given&& given)
            : batch(std::move(of)), bulk(std::forward<Given>(given)) {}
        ~BulkLoad() override {
            if (claimUnrun()) end(std::make_exception_ptr(LoadNotRun(LoadNotRun::Reason::executorDropped)));
        }
        BulkLoad(const BulkLoad&) = delete;
        BulkLoad& operator=(const BulkLoad&) = delete;

        // The executor would not take the task.
        void abort(std::exception_ptr error) noexcept {
            if (claimUnrun()) end(std::move(error));
        }
        // The call failed before the task was handed over: the keys go back as they are.
        void drop() noexcept {
            if (claimUnrun()) reserved.clear();
        }

        // In the call, before the task is handed over. A list: a reservation whose every
        // waiter has given up leaves it from the middle, and claims do not move.
        std::list<Reserved> reserved;

    private:
        void run() noexcept override {
            if (!batch->core->enter([this](Cache& owner) { makeAll(owner); }))
                end(std::make_exception_ptr(LoadNotRun(LoadNotRun::Reason::cacheEnded)));
        }

        // Gives the keys back, their waiters failing with `error`.
        void end(std::exception_ptr error) noexcept {
            for (Reserved& each : reserved) each.claim.fail(error);
            reserved.clear();
        }

        void makeAll(Cache& cache) noexcept {
            // A key that nobody wants any more goes back unmade.
            reserved.remove_if([](Reserved& each) { return !each.claim.begin(); });
            // The published handles outlive what the bulk factory returned: once the keys'
            // waiters have let go, the published handle's release must be the last, which
            // ends the entry as the resource dies.
            std::vector<Handle> published;
            std::vector<const Key*> asked;
            try {
                published.reserve(reserved.size());
                for (const Key& key : batch->keys) asked.push_back(&key);
                for (Reserved& each : reserved) each.readied = cache.keeper.ready(*asked[each.slot]);
                {
                    // Wanted while any of the batch's keys is.
                    const RunningLoadScope running(&wantedBy, this);
                    BatchGets<Cache>::makeAll(cache, asked, bulk, reserved);
                }
                // Each key's own waiter takes its handle as it is published.
                BatchGets<Cache>::publishAll(cache, reserved,
                                             [&published](std::size_t /*slot*/, Handle made) {
                                                 published.push_back(std::move(made));
                                             });
            } catch (...) {
                // The bulk factory's exception has failed the keys already; anything else
                // (the asked keys' list, a publication that could not allocate) fails them now.
                for (Reserved& each : reserved) each.claim.fail(std::current_exception());
            }
            reserved.clear();
        }

        static bool wantedBy(void* load) noexcept {
            try {
                for (Reserved& each : static_cast<BulkLoad*>(load)->reserved)
                    if (each.claim.stillWanted()) return true;
                return false;
            } catch (...) {  // a lock that fails tells nothing: go on
                return true;
            }
        }

        const std::shared_ptr<B> batch;
        std::decay_t<Bulk> bulk;
    };

    // Starts a batch that `completionArguments` make the completion of. It completes in this
    // call if every key is a hit, or the cache has no factory.
    template <class Completion, class Keys, class Bulk, class Executor, class... Arguments>
    static std::shared_ptr<Batch<Completion>> start(Cache& cache, const Keys& keys, Bulk&& bulk,
                                                    const Executor& executor,
                                                    Arguments&&... completionArguments) {
        using B = Batch<Completion>;
        using Waiter = typename Core::template Waiter<Executor, SlotCompletion<B>>;
        static_assert(Core::template submits<Executor>,
                      "registry::RessourceCache::getAllAsync(): the executor must be a callable that takes a "
                      "registry::LoadTask, or an Asio executor with <registry/AsioGet.hpp> included");
        static_assert(std::is_invocable<std::decay_t<Bulk>&, const std::vector<Key>&>::value,
                      "registry::RessourceCache::getAllAsync(): the bulk factory is called with a "
                      "const std::vector<Key>& of the keys to make");
        auto batch = std::make_shared<B>(std::vector<Key>(std::begin(keys), std::end(keys)), cache.async,
                                         std::forward<Arguments>(completionArguments)...);
        std::vector<std::size_t> missing;
        for (std::size_t slot = 0; slot < batch->keys.size(); ++slot) {
            batch->resources[slot] = cache.entries.find(batch->keys[slot]);
            if (batch->resources[slot])
                cache.keeper.hit();
            else
                missing.push_back(slot);
        }
        if (missing.empty() || !cache.factory) {
            batch->completion.complete(std::exception_ptr(), std::move(batch->resources));
            return batch;
        }
        batch->unsettled = missing.size();
        const auto load = std::make_shared<BulkLoad<B, Bulk>>(batch, std::forward<Bulk>(bulk));
        // The waiters of the keys reserved. Their load is recorded once every key is: an
        // urgent get that joins one of them runs the load on its own executor, which must not
        // happen while this call is still adding reservations to it.
        std::vector<std::shared_ptr<Waiter>> owners;
        try {
            owners.reserve(missing.size());
            for (const std::size_t slot : missing) {
                const Key& key = batch->keys[slot];
                const auto waiter = std::make_shared<Waiter>(key, executor, cache.async, batch, slot);
                auto& mine = load->reserved.emplace_back(slot, cache.entries, key, waiter);
                if (AsyncGets<Cache>::settledElsewhere(cache, *waiter, mine.claim))
                    load->reserved.pop_back();
                else
                    owners.push_back(waiter);  // cannot throw: reserved above
            }
        } catch (...) {
            batch->drop();
            load->drop();
            throw;
        }
        if (load->reserved.empty()) {
            load->drop();
            return batch;
        }
        for (const auto& owner : owners) owner->recordLoad(load);
        Executor submittedTo = executor;
        try {
            TaskSubmission<Executor>::submit(submittedTo, LoadTask(load));
        } catch (...) {
            load->abort(std::current_exception());
        }
        return batch;
    }

    template <class Keys, class Bulk, class Executor>
    static Pending<Handles> startPending(Cache& cache, const Keys& keys, Bulk&& bulk,
                                         const Executor& executor) {
        auto batch = start<PendingCompletion<Handles>>(cache, keys, std::forward<Bulk>(bulk), executor);
        return Pending<Handles>(std::shared_ptr<PendingState<Handles>>(batch, &batch->completion.state));
    }

    template <class Keys, class Bulk, class Executor, class Callback>
    static void startCallback(Cache& cache, const Keys& keys, Bulk&& bulk, const Executor& executor,
                              Callback&& onDone) {
        start<CallbackCompletion<Handles, std::decay_t<Callback>>>(cache, keys, std::forward<Bulk>(bulk),
                                                                   executor, std::forward<Callback>(onDone));
    }
};

}  // namespace registry::detail

#endif  // REGISTRY_DETAIL_ASYNCBATCHES_HPP
