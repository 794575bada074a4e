/*
 * Publishes, browses and resolves DNS-SD services through the Avahi client library, whose
 * callbacks run on a threaded poll's own thread. Callers' requests become records in Impl's three
 * lists, changed under the poll's lock. registerAll turns the records into Avahi objects when the
 * client reaches the running state, and dropClient detaches them before a client is replaced.
 * Avahi callbacks update the records and post copies of the outcome to the serial delivery queue,
 * where handlers run without the poll's lock. The handles given to callers share ownership of Impl
 * and withdraw their record when cancelled or destroyed.
 */
#include "KestruneKit/Discovery/AvahiServiceRegistry.hpp"

#include "KestruneKit/Support/SerialQueue.hpp"
#include "KestruneKit/Support/ThreadAnnotations.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace kestrune {

namespace {

// The fixed pause before another attempt, both after a client could not be created and after a
// publication could not be registered; it does not grow with repeated failures.
constexpr unsigned retryMilliseconds = 1000;
// Enough alternative names to get past any realistic crowd of equally named hosts.
constexpr int maxRenames = 32;

ServiceRegistry::Error avahiError(int code) {
    return ServiceRegistry::Error(ServiceRegistry::Error::Case::avahi, code, avahi_strerror(code));
}

// The caller owns the list and frees it with avahi_string_list_free. Each add puts its string at
// the head, so the list runs last pair first, the order Avahi expects when it serializes. An empty
// record gives a null list, which is Avahi's valid empty list.
AvahiStringList* makeTxt(const ServiceRegistry::TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    // The value by its length: a C string would cut it at its first NUL.
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair_arbitrary(list, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                                                    value.size());
    return list;
}

// Reads the list from head to tail without taking ownership of it. Duplicate keys are kept as
// separate pairs.
ServiceRegistry::TxtRecord readTxt(AvahiStringList* list) {
    ServiceRegistry::TxtRecord txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        // A string that cannot be split is skipped and the rest of the record is still read. A
        // string without an equals sign comes back with a null value, so "key" and "key=" both
        // read as an empty value.
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0) continue;
        txt.emplace_back(key, value ? std::string(value, size) : std::string());
        // avahi_string_list_get_pair allocates both parts for the caller, so they are freed here,
        // after the copies into txt are made.
        avahi_free(key);
        avahi_free(value);
    }
    return txt; // in the order of the record on the wire
}

// Gives the address as text, with the interface as zone for link-local IPv6, because such an
// address means nothing without the link it belongs to: fe80::1 seen on eth0 becomes
// "fe80::1%eth0".
std::string hostText(AvahiIfIndex interface, const AvahiAddress* address) {
    char buffer[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(buffer, sizeof buffer, address);
    std::string host = buffer;
    // Tests for fe80::/10, the top ten bits of the address. A second byte of 0xbf masks to 0x80
    // and counts as link-local, while 0xc0 masks to 0xc0 and does not.
    const bool linkLocal = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                           (address->data.ipv6.address[1] & 0xc0) == 0x80;
    char name[IF_NAMESIZE] = {};
    // An unspecified interface is negative and would turn into a huge index in the cast, so it is
    // ruled out first. If the interface has no name any more, the address is returned without a
    // zone.
    if (linkLocal && interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name))
        host += "%" + std::string(name);
    return host;
}

} // namespace

struct AvahiServiceRegistry::Impl : std::enable_shared_from_this<AvahiServiceRegistry::Impl> {
    // One published service. Avahi's group and the retry timer hold its raw address as their
    // context, so both must be gone before the record is; withdraw sees to that order.
    struct PublicationRecord {
        Impl* impl = nullptr;
        // The name currently in use, which a collision replaces with Avahi's alternative; later
        // registrations start from the replaced name.
        std::string name;
        std::string type;
        uint16_t port = 0;
        TxtRecord txt;
        AvahiEntryGroup* group = nullptr;
        // Set once the group was committed and cleared when the group is reset or lost, so add can
        // be called repeatedly without registering twice.
        bool added = false;
        // Non-null exactly while a retry is pending, which keeps it to one timer per publication.
        AvahiTimeout* retry = nullptr;
    };
    struct BrowseRecord;
    // One sighting of a service on one interface and protocol. The same service on two interfaces
    // makes two items, which deliverResults merges.
    struct Item {
        BrowseRecord* owner = nullptr;
        AvahiIfIndex interface = AVAHI_IF_UNSPEC;
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
        std::string name, type, domain;
        std::optional<TxtRecord> txt;
        // Set when the resolver has answered or could not be created. Until then the item is held
        // back from the results, so that an instance does not first show up without its TXT
        // record.
        bool settled = false;
        AvahiServiceResolver* resolver = nullptr;
    };
    // One browse with the sightings it has collected. The list in Impl, the caller's handle and
    // the queued deliveries share ownership of it.
    struct BrowseRecord {
        Impl* impl = nullptr;
        std::string type;
        BrowseHandlers handlers;
        AvahiServiceBrowser* browser = nullptr;
        std::vector<std::unique_ptr<Item>> items;
        // Set for good when the browser reports failure: registerAll does not start such a browse
        // again and reportWaiting passes over it.
        bool failed = false;
        // Atomic because the delivery queue reads it without holding the poll's lock.
        std::atomic<bool> cancelled{false};
    };
    struct ResolveRecord {
        Impl* impl = nullptr;
        std::string name, type, domain;
        ResolveHandler handler;
        AvahiServiceResolver* resolver = nullptr;
        // Set with the first outcome. Later events of the resolver are then ignored, and a new
        // client does not start the resolve again.
        bool done = false;
        std::atomic<bool> cancelled{false};
    };

    // Every field below is guarded by the threaded poll's lock (its thread holds it while dispatching).
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiClient* client = nullptr;
    bool running = false;
    bool everRan = false;
    // Starts as "no daemon" so that a browse begun before the client has reported anything still
    // has an error to give with its waiting state.
    int clientError = AVAHI_ERR_NO_DAEMON;
    AvahiTimeout* reconnect = nullptr;
    std::vector<std::shared_ptr<PublicationRecord>> publications;
    std::vector<std::shared_ptr<BrowseRecord>> browses;
    std::vector<std::shared_ptr<ResolveRecord>> resolves;

    // A default id matches no running thread, so until the poll's thread has stored its own id
    // each caller takes the lock.
    std::atomic<std::thread::id> pollThread{};
    // A copy of running for isRunning(), which reads it without taking the poll's lock.
    std::atomic<bool> isRunning{false};
    Mutex runningHandlerLock;
    std::function<void(bool)> runningHandler KESTRUNE_GUARDED_BY(runningHandlerLock);
    // Empty until the first report, which tells "not known yet" apart from "not running".
    std::optional<bool> reportedRunning; // poll thread only
    SerialQueue delivery{"KestruneKit.avahi"};

    // The poll's lock, unless we are on its thread (which already holds it).
    class Lock {
    public:
        // Whether the lock is taken is decided once and remembered, so the destructor undoes just
        // what happened here. Without a poll there is no other thread to guard against and nothing
        // is locked.
        explicit Lock(Impl& impl)
            : impl_(impl), held_(impl.poll && std::this_thread::get_id() != impl.pollThread.load()) {
            if (held_) avahi_threaded_poll_lock(impl_.poll);
        }
        ~Lock() {
            if (held_) avahi_threaded_poll_unlock(impl_.poll);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Impl& impl_;
        bool held_;
    };

    // Starts the poll's thread. The first connection is made from a timer with no delay rather
    // than here, so that the client is created on that thread, like its later replacements.
    void begin() {
        poll = avahi_threaded_poll_new();
        if (!poll) return; // out of resources: nothing will ever be published, which the listener survives
        api = avahi_threaded_poll_get(poll);
        after(0, [](AvahiTimeout* timeout, void* context) {
            auto* impl = static_cast<Impl*>(context);
            impl->api->timeout_free(timeout);
            // Stored before connect, because Avahi calls back from inside it and a Lock taken on
            // this thread must already recognise it.
            impl->pollThread.store(std::this_thread::get_id());
            impl->connect();
        });
        // A poll that cannot start is dropped and the pointer cleared. The public methods test
        // that pointer, keep their records out of the lists and report an error instead of waiting
        // for a thread that does not exist.
        if (avahi_threaded_poll_start(poll) < 0) {
            avahi_threaded_poll_free(poll);
            poll = nullptr;
        }
    }

    ~Impl() {
        if (!poll) return;
        // The thread is stopped first so that no callback can run while the client and the records
        // are being torn down. The poll goes last, since the client still uses it while being
        // freed.
        avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client); // frees every group, browser and resolver with it
        avahi_threaded_poll_free(poll);
    }

    // Schedules a one-shot callback on the poll's thread, counted from now. The callback owns the
    // returned timer and has to free it; a null context stands for this Impl.
    AvahiTimeout* after(unsigned milliseconds, AvahiTimeoutCallback callback, void* context = nullptr) {
        struct timeval tv;
        avahi_elapse_time(&tv, milliseconds, 0);
        return api->timeout_new(api, &tv, callback, context ? context : this);
    }

    // Client lifecycle.

    void connect() {
        int error = 0;
        AvahiClient* created = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, clientChanged, this, &error);
        if (!created) {
            clientError = error;
            reportRunning(false);
            reportWaiting();
            scheduleReconnect(retryMilliseconds);
            return;
        }
        client = created;
    }

    static void clientChanged(AvahiClient* changed, AvahiClientState state, void* context) {
        auto* impl = static_cast<Impl*>(context);
        // registerAll, called below, creates its objects on this client, so the pointer has to be
        // in place before the first state is handled.
        impl->client = changed; // also during avahi_client_new, before it has returned
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Comes before registerAll because add, startBrowser and startResolve return at once
            // while running is false.
            impl->setRunning(true);
            impl->everRan = true;
            impl->registerAll();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon renames its host; our records are registered again once it runs.
            impl->setRunning(false);
            // The groups are emptied but kept, so that add can fill the same group again. Browsers
            // are left alone, as they do not depend on the host's name.
            for (auto& publication : impl->publications) {
                if (publication->group) avahi_entry_group_reset(publication->group);
                publication->added = false;
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            impl->setRunning(false);
            impl->clientError = AVAHI_ERR_NO_DAEMON;
            if (impl->everRan) {
                impl->scheduleReconnect(0);
            } else {
                impl->reportWaiting();
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            impl->setRunning(false);
            impl->clientError = avahi_client_errno(changed);
            impl->scheduleReconnect(0);
            break;
        }
    }

    void setRunning(bool value) {
        running = value;
        isRunning.store(value);
        reportRunning(value);
    }

    // Tells the handler what is known first and then each change, on the delivery queue.
    void reportRunning(bool value) {
        // Drops repeats, since several paths set the same state. The first report passes even when
        // it is false, because an empty optional equals neither value.
        if (reportedRunning == value) return;
        reportedRunning = value;
        // The handler is copied under its lock and called later from the queue, so it may itself
        // call setRunningHandler without a deadlock.
        std::function<void(bool)> handler;
        {
            MutexLock guard(runningHandlerLock);
            handler = runningHandler;
        }
        if (handler) delivery.async([handler, value] { handler(value); });
    }

    // Replaces the client from a timer, because a client must not be freed inside its own
    // callback. A reconnect already pending is kept with its original delay, and the new request
    // is ignored.
    void scheduleReconnect(unsigned milliseconds) {
        if (reconnect) return;
        reconnect = after(milliseconds, [](AvahiTimeout* timeout, void* context) {
            auto* impl = static_cast<Impl*>(context);
            impl->api->timeout_free(timeout);
            // Cleared before connect, which may itself need to schedule the next attempt and would
            // be refused while this is set.
            impl->reconnect = nullptr;
            impl->dropClient();
            impl->connect();
        });
    }

    // Frees the client and with it every server object; the records stay and are registered again.
    void dropClient() {
        for (auto& publication : publications) {
            // The pointers are cleared because avahi_client_free, further down, frees the objects
            // they point to. A stale group or browser would otherwise be used again by
            // registerAll.
            publication->group = nullptr;
            publication->added = false;
        }
        for (auto& browse : browses) {
            const bool hadItems = !browse->items.empty();
            browse->browser = nullptr;
            browse->items.clear();
            // Tells the listener that its instances are gone with an empty list, which is sent
            // only if there was something to take back.
            if (hadItems) deliverResults(browse);
        }
        for (auto& resolve : resolves)
            resolve->resolver = nullptr;
        if (client) avahi_client_free(client);
        client = nullptr;
        setRunning(false);
        // A specific failure code from the client is kept. Only "no daemon" or zero is replaced by
        // "disconnected", which reportWaiting then passes to the browses.
        if (clientError == AVAHI_ERR_NO_DAEMON || clientError == 0) clientError = AVAHI_ERR_DISCONNECTED;
        reportWaiting();
    }

    // Picks up whatever has no live Avahi object, so it serves both requests made before the
    // daemon ran and those that lost their client. Running it twice does no harm, as each record
    // is checked first.
    void registerAll() {
        for (auto& publication : publications)
            if (!publication->added) add(*publication);
        for (auto& browse : browses)
            if (!browse->browser && !browse->failed) startBrowser(browse);
        for (auto& resolve : resolves)
            if (!resolve->resolver && !resolve->done) startResolve(resolve);
    }

    // Publications.

    void add(PublicationRecord& publication) {
        if (!running || publication.added) return;
        if (!publication.group) publication.group = avahi_entry_group_new(client, groupChanged, &publication);
        if (!publication.group) return retry(publication);
        // Each local collision moves on to the next alternative name. With maxRenames at 32 this
        // makes at most 33 attempts, then pauses for a retry that continues from the last name
        // reached.
        for (int renames = 0; renames <= maxRenames; ++renames) {
            AvahiStringList* txt = makeTxt(publication.txt);
            int result = avahi_entry_group_add_service_strlst(
                publication.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                publication.name.c_str(), publication.type.c_str(), nullptr, nullptr, publication.port, txt);
            avahi_string_list_free(txt);
            if (result == AVAHI_ERR_COLLISION) {
                rename(publication);
                continue;
            }
            // Only a commit makes the daemon announce the group. A collision with another host
            // shows up after it and arrives in groupChanged.
            if (result >= 0) result = avahi_entry_group_commit(publication.group);
            if (result < 0) {
                // Empties the group so that the retry does not add the same service to it a second
                // time.
                avahi_entry_group_reset(publication.group);
                return retry(publication);
            }
            publication.added = true;
            return;
        }
        retry(publication);
    }

    // Leaves the name as it is when Avahi has no alternative to give; the caller's next attempt
    // then uses the same name.
    static void rename(PublicationRecord& publication) {
        char* alternative = avahi_alternative_service_name(publication.name.c_str());
        if (!alternative) return;
        publication.name = alternative;
        avahi_free(alternative);
    }

    void retry(PublicationRecord& publication) {
        // One timer is enough. If the service gets added by another path in the meantime, the
        // timer still fires, and add returns at once because added is set.
        if (publication.retry) return;
        publication.retry = after(
            retryMilliseconds,
            [](AvahiTimeout* timeout, void* context) {
                auto* publication = static_cast<PublicationRecord*>(context);
                publication->impl->api->timeout_free(timeout);
                publication->retry = nullptr;
                publication->impl->add(*publication);
            },
            &publication);
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* publication = static_cast<PublicationRecord*>(context);
        // Avahi reports the first state before the new group has been stored in the record. That
        // report needs no handling, since nothing has been added yet.
        if (publication->group != group) return; // still inside avahi_entry_group_new
        switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host has this name: take Avahi's alternative and publish again.
            rename(*publication);
            // The reset and the cleared flag have to come before add, which would otherwise return
            // early or add to a group that still holds the old name.
            avahi_entry_group_reset(group);
            publication->added = false;
            publication->impl->add(*publication);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            avahi_entry_group_reset(group);
            publication->added = false;
            publication->impl->retry(*publication);
            break;
        default:
            break;
        }
    }

    // Replaces the TXT record of a live service in place, without withdrawing it. If the daemon
    // refuses, the group is emptied and the whole service is added afresh with the new record.
    void updateTxt(PublicationRecord& publication, TxtRecord txt) {
        publication.txt = std::move(txt);
        if (!publication.group || !publication.added) return; // added later with the new record
        AvahiStringList* list = makeTxt(publication.txt);
        const int result = avahi_entry_group_update_service_txt_strlst(
            publication.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            publication.name.c_str(), publication.type.c_str(), nullptr, list);
        avahi_string_list_free(list);
        if (result < 0) {
            avahi_entry_group_reset(publication.group);
            publication.added = false;
            add(publication);
        }
    }

    // Frees the group and the pending timer before the list lets go of the record, as both carry
    // its raw address. A record that is not in the list, as when there is no poll, is left alone.
    void withdraw(const std::shared_ptr<PublicationRecord>& publication) {
        auto it = std::find(publications.begin(), publications.end(), publication);
        if (it == publications.end()) return;
        if (publication->group) avahi_entry_group_free(publication->group);
        publication->group = nullptr;
        if (publication->retry) api->timeout_free(publication->retry);
        publication->retry = nullptr;
        publications.erase(it);
    }

    // Browsing.

    void deliverState(const std::shared_ptr<BrowseRecord>& browse, BrowseState state,
                      const std::optional<Error>& error) {
        // The closure holds the record itself, so its handlers outlive a cancel that happens while
        // this waits in the queue. The flag is read at delivery time, which drops what was queued
        // before the cancel.
        delivery.async([browse, state, error] {
            if (!browse->cancelled.load() && browse->handlers.state) browse->handlers.state(state, error);
        });
    }

    // Sends the full list of settled instances, not a difference. It is built here as a copy
    // because the queue runs without the poll's lock and must not touch the items.
    void deliverResults(const std::shared_ptr<BrowseRecord>& browse) {
        std::vector<ServiceInstance> instances;
        for (const auto& item : browse->items) {
            if (!item->settled) continue;
            // One instance seen on several interfaces or protocols is one result.
            const bool seen = std::any_of(instances.begin(), instances.end(), [&](const ServiceInstance& s) {
                return s.name == item->name && s.type == item->type && s.domain == item->domain;
            });
            // The first settled sighting supplies the TXT record for its duplicates. An instance
            // whose resolver failed goes out with an empty one.
            if (!seen) instances.push_back({item->name, item->type, item->domain, item->txt.value_or(TxtRecord{})});
        }
        delivery.async([browse, instances = std::move(instances)] {
            if (!browse->cancelled.load() && browse->handlers.results) browse->handlers.results(instances);
        });
    }

    void reportWaiting() {
        for (auto& browse : browses)
            if (!browse->failed) deliverState(browse, BrowseState::waiting, avahiError(clientError));
    }

    // Turns the raw context of an Avahi callback back into the shared pointer that the delivery
    // closures need to keep the record alive.
    std::shared_ptr<BrowseRecord> recordOf(BrowseRecord* raw) {
        for (auto& browse : browses)
            if (browse.get() == raw) return browse;
        return nullptr;
    }

    // Starts watching one service type on all interfaces and protocols. Without a running daemon
    // it returns quietly, and registerAll calls it again when there is one.
    void startBrowser(const std::shared_ptr<BrowseRecord>& browse) {
        if (!running) return;
        browse->browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse->type.c_str(),
                                                    nullptr, static_cast<AvahiLookupFlags>(0), browsed, browse.get());
        if (!browse->browser) {
            deliverState(browse, BrowseState::waiting, avahiError(avahi_client_errno(client)));
            return;
        }
        deliverState(browse, BrowseState::ready, std::nullopt);
    }

    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
        auto* raw = static_cast<BrowseRecord*>(context);
        Impl* impl = raw->impl;
        auto browse = impl->recordOf(raw);
        if (!browse) return;
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            // The item lives on the heap, so the address given to its resolver stays valid when
            // the vector grows or other items are erased.
            auto item = std::make_unique<Item>();
            item->owner = raw;
            item->interface = interface;
            item->protocol = protocol;
            item->name = name;
            item->type = type;
            item->domain = domain;
            // Resolving only the SRV and TXT records: the TXT record is what discovery reports.
            item->resolver =
                avahi_service_resolver_new(impl->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AVAHI_LOOKUP_NO_ADDRESS, itemResolved, item.get());
            // Without a resolver no answer will come, so the item is settled at once and listed by
            // its name instead of being held back forever.
            item->settled = item->resolver == nullptr;
            const bool settled = item->settled;
            browse->items.push_back(std::move(item));
            if (settled) impl->deliverResults(browse);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            // Interface and protocol are part of the match. If a service seen on eth0 and wlan0
            // disappears from eth0, only that item goes and the instance stays in the results.
            auto it = std::find_if(browse->items.begin(), browse->items.end(), [&](const auto& item) {
                return item->interface == interface && item->protocol == protocol && item->name == name &&
                       item->type == type && item->domain == domain;
            });
            if (it == browse->items.end()) break;
            // Freed before the item, whose address the resolver holds as its context.
            if ((*it)->resolver) avahi_service_resolver_free((*it)->resolver);
            browse->items.erase(it);
            impl->deliverResults(browse);
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            // The browser stays allocated until cancelled; freeing it inside its own callback is not allowed.
            browse->failed = true;
            impl->deliverState(browse, BrowseState::failed, avahiError(avahi_client_errno(impl->client)));
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void itemResolved(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                             const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                             AvahiLookupResultFlags, void* context) {
        auto* item = static_cast<Item*>(context);
        Impl* impl = item->owner->impl;
        auto browse = impl->recordOf(item->owner);
        if (!browse) return;
        // A resolver that fails is left without a TXT record; the instance is still listed by its name.
        if (event == AVAHI_RESOLVER_FOUND) item->txt = readTxt(txt);
        // The resolver is kept after its answer, so a changed TXT record comes through here again
        // and produces a fresh list.
        item->settled = true;
        impl->deliverResults(browse);
    }

    void stopBrowsing(const std::shared_ptr<BrowseRecord>& browse) {
        // Set before anything else, so that deliveries still queued are dropped even if the record
        // is in no list. A handler that is already running is not waited for.
        browse->cancelled.store(true);
        auto it = std::find(browses.begin(), browses.end(), browse);
        if (it == browses.end()) return;
        // The resolvers go before the items and the browser before the record, because each holds
        // the address of the other as its context.
        for (auto& item : browse->items)
            if (item->resolver) avahi_service_resolver_free(item->resolver);
        browse->items.clear();
        if (browse->browser) avahi_service_browser_free(browse->browser);
        browse->browser = nullptr;
        browses.erase(it);
    }

    // Resolving one instance to an address.

    void startResolve(const std::shared_ptr<ResolveRecord>& resolve) {
        if (!running) return; // waits for the daemon, as a dial does for the network
        resolve->resolver = avahi_service_resolver_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, resolve->name.c_str(), resolve->type.c_str(),
            resolve->domain.empty() ? nullptr : resolve->domain.c_str(), AVAHI_PROTO_UNSPEC,
            static_cast<AvahiLookupFlags>(0), resolved, resolve.get());
        if (!resolve->resolver) finish(resolve, avahiError(avahi_client_errno(client)));
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList*, AvahiLookupResultFlags, void* context) {
        auto* raw = static_cast<ResolveRecord*>(context);
        Impl* impl = raw->impl;
        std::shared_ptr<ResolveRecord> resolve;
        for (auto& candidate : impl->resolves)
            if (candidate.get() == raw) resolve = candidate;
        // An active resolver can report more than once, for example for a second interface. The
        // first outcome counts and the rest are ignored.
        if (!resolve || resolve->done) return;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            impl->finish(resolve, TransportEndpoint::HostPort{hostText(interface, address), port});
        } else {
            impl->finish(resolve, avahiError(avahi_client_errno(impl->client)));
        }
    }

    // Records the outcome and posts it to the handler. The resolver is not freed here, since this
    // may run inside its callback; stopResolving or the end of the client does that.
    void finish(const std::shared_ptr<ResolveRecord>& resolve,
                std::variant<TransportEndpoint::HostPort, Error> result) {
        resolve->done = true;
        delivery.async([resolve, result = std::move(result)] {
            if (!resolve->cancelled.load() && resolve->handler) resolve->handler(result);
        });
    }

    void stopResolving(const std::shared_ptr<ResolveRecord>& resolve) {
        resolve->cancelled.store(true);
        auto it = std::find(resolves.begin(), resolves.end(), resolve);
        if (it == resolves.end()) return;
        if (resolve->resolver) avahi_service_resolver_free(resolve->resolver);
        resolve->resolver = nullptr;
        resolves.erase(it);
    }
};

namespace {

// Stops a browse or a resolve on request or when the last reference goes.
template <typename Record> class AvahiHandle final : public ServiceRegistry::Handle {
public:
    using Stop = void (AvahiServiceRegistry::Impl::*)(const std::shared_ptr<Record>&);
    // Holding Impl keeps the poll and its thread alive as long as the handle exists, even after
    // the registry object itself is gone.
    AvahiHandle(std::shared_ptr<AvahiServiceRegistry::Impl> impl, std::shared_ptr<Record> record, Stop stop)
        : impl_(std::move(impl)), record_(std::move(record)), stop_(stop) {}
    ~AvahiHandle() override { cancel(); }
    void cancel() override {
        // Makes the stop run once, whether through an explicit call, the destructor or both, and
        // also when two threads cancel together.
        if (cancelled_.exchange(true)) return;
        AvahiServiceRegistry::Impl::Lock lock(*impl_);
        ((*impl_).*stop_)(record_);
    }

private:
    std::shared_ptr<AvahiServiceRegistry::Impl> impl_;
    std::shared_ptr<Record> record_;
    Stop stop_;
    std::atomic<bool> cancelled_{false};
};

class AvahiPublication final : public ServiceRegistry::Publication {
public:
    using Record = AvahiServiceRegistry::Impl::PublicationRecord;
    AvahiPublication(std::shared_ptr<AvahiServiceRegistry::Impl> impl, std::shared_ptr<Record> record)
        : impl_(std::move(impl)), record_(std::move(record)) {}
    ~AvahiPublication() override { cancel(); }
    void cancel() override {
        if (cancelled_.exchange(true)) return;
        AvahiServiceRegistry::Impl::Lock lock(*impl_);
        impl_->withdraw(record_);
    }
    void updateTxt(ServiceRegistry::TxtRecord txt) override {
        AvahiServiceRegistry::Impl::Lock lock(*impl_);
        auto& list = impl_->publications;
        // A cancelled publication is no longer in the list, so an update that comes too late is
        // ignored instead of registering the service again.
        if (std::find(list.begin(), list.end(), record_) != list.end()) impl_->updateTxt(*record_, std::move(txt));
    }

private:
    std::shared_ptr<AvahiServiceRegistry::Impl> impl_;
    std::shared_ptr<Record> record_;
    std::atomic<bool> cancelled_{false};
};

} // namespace

AvahiServiceRegistry::AvahiServiceRegistry() : impl_(std::make_shared<Impl>()) {
    impl_->begin();
}

AvahiServiceRegistry::~AvahiServiceRegistry() = default;

std::optional<ServiceRegistry::TxtRecord> AvahiServiceRegistry::txtRecordFromWire(ByteView rdata) {
    AvahiStringList* list = nullptr;
    if (avahi_string_list_parse(rdata.data(), rdata.size(), &list) < 0) return std::nullopt;
    // readTxt goes from head to tail, so without this the pairs would come out in reverse.
    list = avahi_string_list_reverse(list); // the parser hands the strings back last first
    TxtRecord txt = readTxt(list);
    avahi_string_list_free(list);
    return txt;
}

Bytes AvahiServiceRegistry::txtRecordToWire(const TxtRecord& txt) {
    AvahiStringList* list = makeTxt(txt);
    // The first call, without a buffer, only measures; the second writes and returns the length
    // used. A single pair "hn" with value "a" becomes the four bytes "hn=a" behind a length byte,
    // five in total.
    Bytes wire(avahi_string_list_serialize(list, nullptr, 0));
    wire.resize(avahi_string_list_serialize(list, wire.data(), wire.size()));
    avahi_string_list_free(list);
    return wire;
}

bool AvahiServiceRegistry::isRunning() const {
    return impl_->isRunning.load();
}

void AvahiServiceRegistry::setRunningHandler(const std::function<void(bool)>& handler) {
    bool known = false, value = false;
    {
        // reportedRunning changes while this lock is held, so it is read under it too. The
        // handler's lock nests inside, the same order as when reportRunning is called on the
        // poll's thread.
        Impl::Lock poll(*impl_);
        {
            MutexLock guard(impl_->runningHandlerLock);
            impl_->runningHandler = handler;
        }
        if (impl_->reportedRunning) {
            known = true;
            value = *impl_->reportedRunning;
        }
    }
    if (known && handler) impl_->delivery.async([handler, value] { handler(value); });
}

std::shared_ptr<ServiceRegistry::Publication> AvahiServiceRegistry::publish(std::string name, std::string type,
                                                                            uint16_t port, TxtRecord txt) {
    auto record = std::make_shared<Impl::PublicationRecord>();
    record->impl = impl_.get();
    record->name = instanceName(name);
    record->type = std::move(type);
    record->port = port;
    record->txt = std::move(txt);
    // The publication handle is returned in either case. Without a poll the record joins no list,
    // so updating or cancelling it has no effect.
    if (impl_->poll) {
        Impl::Lock lock(*impl_);
        impl_->publications.push_back(record);
        impl_->add(*record);
    }
    return std::make_shared<AvahiPublication>(impl_, record);
}

std::shared_ptr<ServiceRegistry::Handle> AvahiServiceRegistry::browse(std::string type, BrowseHandlers handlers) {
    auto record = std::make_shared<Impl::BrowseRecord>();
    record->impl = impl_.get();
    record->type = std::move(type);
    record->handlers = std::move(handlers);
    if (impl_->poll) {
        Impl::Lock lock(*impl_);
        impl_->browses.push_back(record);
        // Queued before the browser is started, so the listener sees setup first and then ready or
        // waiting.
        impl_->deliverState(record, BrowseState::setup, std::nullopt);
        if (impl_->running) {
            impl_->startBrowser(record);
        } else {
            impl_->deliverState(record, BrowseState::waiting, avahiError(impl_->clientError));
        }
    } else {
        impl_->deliverState(record, BrowseState::waiting, avahiError(AVAHI_ERR_NO_MEMORY));
    }
    return std::make_shared<AvahiHandle<Impl::BrowseRecord>>(impl_, record, &Impl::stopBrowsing);
}

std::shared_ptr<ServiceRegistry::Handle> AvahiServiceRegistry::resolve(std::string name, std::string type,
                                                                       std::string domain, ResolveHandler handler) {
    auto record = std::make_shared<Impl::ResolveRecord>();
    record->impl = impl_.get();
    record->name = instanceName(name);
    record->type = std::move(type);
    record->domain = std::move(domain);
    record->handler = std::move(handler);
    if (impl_->poll) {
        Impl::Lock lock(*impl_);
        impl_->resolves.push_back(record);
        impl_->startResolve(record);
    } else {
        // The failure goes through the delivery queue like any other result, so the handler does
        // not run on the caller's thread here either.
        impl_->finish(record, avahiError(AVAHI_ERR_NO_MEMORY));
    }
    return std::make_shared<AvahiHandle<Impl::ResolveRecord>>(impl_, record, &Impl::stopResolving);
}

std::shared_ptr<ServiceRegistry> ServiceRegistry::avahi() {
    static Mutex lock;
    // Weak, so the shared registry ends with its last user and the next call creates a new one.
    // Handles keep only the Impl alive, so a handle alone does not keep this registry shared.
    static std::weak_ptr<AvahiServiceRegistry> shared;
    MutexLock guard(lock);
    auto registry = shared.lock();
    if (!registry) {
        registry = std::make_shared<AvahiServiceRegistry>();
        shared = registry;
    }
    return registry;
}

} // namespace kestrune
