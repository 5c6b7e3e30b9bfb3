// The credential store over the desktop's Secret Service, through libsecret.
// One item per target: the attributes name the target and the user, the
// item's secret holds the secret bytes unchanged. libsecret (and GLib with
// it) is loaded on first use, so that runs without credentials never pay for
// it; every call goes through one table typed by libsecret's own headers.
#include <libsecret/secret.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "credentials/credentials.h"
#include "platform/platform.h"
#include "util/util.h"

namespace tarnwick {

namespace {

// Windows error codes the store's failures are reported with.
constexpr std::uint32_t kNotFound = 1168;          // ERROR_NOT_FOUND
constexpr std::uint32_t kNoLogonSession = 1312;    // ERROR_NO_SUCH_LOGON_SESSION
constexpr std::uint32_t kAccessDenied = 5;         // ERROR_ACCESS_DENIED
constexpr std::uint32_t kCancelled = 1223;         // ERROR_CANCELLED
constexpr std::uint32_t kTimeout = 1460;           // ERROR_TIMEOUT
constexpr std::uint32_t kNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
// Also the fallback for a failure that has no row in kErrorMappings.
constexpr std::uint32_t kInternalError = 1359;     // ERROR_INTERNAL_ERROR

constexpr platform::LibraryRequirement kLibsecret{"libsecret-1.so.0", "The credential store", "libsecret",
                                                  "libsecret-1-0"};

// The members take only their types from the headers through decltype, so nothing here refers to
// the library's symbols at link time, yet each call is still checked against the real signature.
struct SecretApi {
    decltype(&secret_service_get_sync) service_get_sync;
    decltype(&secret_service_search_sync) service_search_sync;
    decltype(&secret_service_store_sync) service_store_sync;
    decltype(&secret_item_get_attributes) item_get_attributes;
    decltype(&secret_item_get_secret) item_get_secret;
    decltype(&secret_item_get_locked) item_get_locked;
    decltype(&secret_item_delete_sync) item_delete_sync;
    decltype(&secret_value_new) value_new;
    decltype(&secret_value_get) value_get;
    decltype(&secret_value_unref) value_unref;
    decltype(&secret_error_get_quark) secret_error_quark;
    // GLib, GObject and GIO come with libsecret and are found through it.
    decltype(&g_hash_table_new) hash_table_new;
    decltype(&g_hash_table_insert) hash_table_insert;
    decltype(&g_hash_table_lookup) hash_table_lookup;
    decltype(&g_hash_table_unref) hash_table_unref;
    decltype(&g_str_hash) str_hash;
    decltype(&g_str_equal) str_equal;
    decltype(&g_list_free) list_free;
    decltype(&g_object_unref) object_unref;
    decltype(&g_error_free) error_free;
    decltype(&g_dbus_error_quark) dbus_error_quark;
    decltype(&g_io_error_quark) io_error_quark;
};

// Both statics are initialized once, on the first call, and C++ makes that step thread-safe. The
// library comes first because the lambda looks its functions up in it, and it has to stay loaded
// as long as the table's pointers are used. If initialization throws, the next call tries again.
const SecretApi& secret_api() {
    static const platform::SharedLibrary library(kLibsecret);
    static const SecretApi api = [] {
        SecretApi a{};
        const auto& l = library;
        // The compiler cannot check that the quoted name belongs to the member being filled. A
        // wrong pairing would call a function through the wrong type, so keep the two in step when
        // adding a row.
        a.service_get_sync = l.function<decltype(a.service_get_sync)>("secret_service_get_sync");
        a.service_search_sync = l.function<decltype(a.service_search_sync)>("secret_service_search_sync");
        a.service_store_sync = l.function<decltype(a.service_store_sync)>("secret_service_store_sync");
        a.item_get_attributes = l.function<decltype(a.item_get_attributes)>("secret_item_get_attributes");
        a.item_get_secret = l.function<decltype(a.item_get_secret)>("secret_item_get_secret");
        a.item_get_locked = l.function<decltype(a.item_get_locked)>("secret_item_get_locked");
        a.item_delete_sync = l.function<decltype(a.item_delete_sync)>("secret_item_delete_sync");
        a.value_new = l.function<decltype(a.value_new)>("secret_value_new");
        a.value_get = l.function<decltype(a.value_get)>("secret_value_get");
        a.value_unref = l.function<decltype(a.value_unref)>("secret_value_unref");
        a.secret_error_quark = l.function<decltype(a.secret_error_quark)>("secret_error_get_quark");
        a.hash_table_new = l.function<decltype(a.hash_table_new)>("g_hash_table_new");
        a.hash_table_insert = l.function<decltype(a.hash_table_insert)>("g_hash_table_insert");
        a.hash_table_lookup = l.function<decltype(a.hash_table_lookup)>("g_hash_table_lookup");
        a.hash_table_unref = l.function<decltype(a.hash_table_unref)>("g_hash_table_unref");
        a.str_hash = l.function<decltype(a.str_hash)>("g_str_hash");
        a.str_equal = l.function<decltype(a.str_equal)>("g_str_equal");
        a.list_free = l.function<decltype(a.list_free)>("g_list_free");
        a.object_unref = l.function<decltype(a.object_unref)>("g_object_unref");
        a.error_free = l.function<decltype(a.error_free)>("g_error_free");
        a.dbus_error_quark = l.function<decltype(a.dbus_error_quark)>("g_dbus_error_quark");
        a.io_error_quark = l.function<decltype(a.io_error_quark)>("g_io_error_quark");
        return a;
    }();
    return api;
}

// Searches and stores share this one schema. With SECRET_SCHEMA_NONE libsecret matches the schema
// name as well as the attributes, so changing the name would hide entries that are already stored.
const SecretSchema& credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.tarnwick.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

// ---- Owners of what libsecret hands out ----
struct ErrorSlot {
    // GLib expects the slot to be null when a call starts, so each fallible call gets a fresh
    // ErrorSlot instead of reusing one that may be set.
    GError* error = nullptr;
    ~ErrorSlot() {
        // g_error_free does not accept null, hence the test for calls that succeeded.
        if (error != nullptr) secret_api().error_free(error);
    }
};
// unique_ptr skips its deleter for a null pointer, so none of these deleters has to test for one.
struct ObjectRef {
    void operator()(gpointer object) const { secret_api().object_unref(object); }
};
struct TableRef {
    void operator()(GHashTable* table) const { secret_api().hash_table_unref(table); }
};
struct ValueRef {
    void operator()(SecretValue* value) const { secret_api().value_unref(value); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectRef>;
using TablePtr = std::unique_ptr<GHashTable, TableRef>;
using ValuePtr = std::unique_ptr<SecretValue, ValueRef>;

// A search result: the list and a reference to each item in it.
class ItemList {
public:
    // Takes over the list and the item references in it. Null is GLib's empty list and needs no
    // special case.
    explicit ItemList(GList* list) : list_(list) {}
    // A copy would drop each item reference twice and free the nodes twice.
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() {
        // g_list_free releases the nodes only, so the items have to be released first, while the
        // nodes can still be walked.
        for (GList* node = list_; node != nullptr; node = node->next) secret_api().object_unref(node->data);
        secret_api().list_free(list_);
    }
    // The list stays owned here: nodes and items taken from it are valid only while this object
    // lives.
    GList* get() const { return list_; }

private:
    GList* list_;
};

// How the platform's failures read as Windows errors. No session bus, no
// Secret Service on it, and no unlocked collection all mean that this login
// session has no credential set: ERROR_NO_SUCH_LOGON_SESSION.
struct ErrorMapping {
    // The values 0, 1 and 2 index the domains array in windows_code, so both must keep the same
    // order.
    enum Domain { secret, dbus, io } domain;
    // Meaningful only together with the domain, because the error domains number their codes
    // independently.
    int code;
    std::uint32_t windows;
};
constexpr ErrorMapping kErrorMappings[] = {
    {ErrorMapping::secret, SECRET_ERROR_NO_SUCH_OBJECT, kNotFound},
    {ErrorMapping::secret, SECRET_ERROR_IS_LOCKED, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_SERVICE_UNKNOWN, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_NO_SERVER, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_DISCONNECTED, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_SPAWN_EXEC_FAILED, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_SPAWN_CHILD_EXITED, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_UNKNOWN_OBJECT, kNoLogonSession},
    // The Secret Service answers a call on a collection that is not there so.
    {ErrorMapping::dbus, G_DBUS_ERROR_UNKNOWN_METHOD, kNoLogonSession},
    {ErrorMapping::dbus, G_DBUS_ERROR_ACCESS_DENIED, kAccessDenied},
    {ErrorMapping::dbus, G_DBUS_ERROR_AUTH_FAILED, kAccessDenied},
    {ErrorMapping::dbus, G_DBUS_ERROR_NO_MEMORY, kNotEnoughMemory},
    {ErrorMapping::dbus, G_DBUS_ERROR_TIMEOUT, kTimeout},
    {ErrorMapping::dbus, G_DBUS_ERROR_TIMED_OUT, kTimeout},
    {ErrorMapping::dbus, G_DBUS_ERROR_NO_REPLY, kTimeout},
    {ErrorMapping::io, G_IO_ERROR_CANCELLED, kCancelled},
    {ErrorMapping::io, G_IO_ERROR_PERMISSION_DENIED, kAccessDenied},
    {ErrorMapping::io, G_IO_ERROR_TIMED_OUT, kTimeout},
    {ErrorMapping::io, G_IO_ERROR_CLOSED, kNoLogonSession},
    {ErrorMapping::io, G_IO_ERROR_CONNECTION_CLOSED, kNoLogonSession},
};

// Turns a GLib error into the number shown to the user. A null error, from a call that failed
// without giving a reason, counts as an internal error.
std::uint32_t windows_code(const GError* error) {
    if (error == nullptr) return kInternalError;
    const SecretApi& api = secret_api();
    // GLib assigns quarks at run time, so they cannot stand in the constexpr table. A row stores
    // an index instead: G_DBUS_ERROR_NO_REPLY, for example, is compared with domains[1] and yields
    // 1460.
    const GQuark domains[] = {api.secret_error_quark(), api.dbus_error_quark(), api.io_error_quark()};
    for (const ErrorMapping& row : kErrorMappings)
        if (error->domain == domains[row.domain] && error->code == row.code) return row.windows;
    return kInternalError;
}

// The user's Secret Service with a session open; unreachable means this
// login session has no credential store.
ServicePtr connect(const char* operation) {
    // Receives the error only so that it is freed. Its details are not consulted, and any failure
    // to connect is reported as 1312.
    ErrorSlot failure;
    // The open session is what secrets are transferred through, so it is requested here, before a
    // caller reads or stores one.
    SecretService* service = secret_api().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &failure.error);
    if (service == nullptr) throw_windows_error(operation, kNoLogonSession);
    return ServicePtr(service);
}

// Attributes naming the entry of `target` (and its user, when given). The
// texts must outlive the table.
TablePtr attributes_for(const std::string& target, const std::string* user) {
    const SecretApi& api = secret_api();
    // Created without destroy functions, so the table only borrows its keys and values. That is
    // why the callers keep the target and user in local strings declared before it.
    TablePtr table(api.hash_table_new(api.str_hash, api.str_equal));
    // The casts only satisfy GLib's untyped pointer parameters.
    api.hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
    // Without a user the table matches the target's entries under any user name, which is how
    // reads, deletions and the cleanup after a write find them.
    if (user != nullptr) api.hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user->c_str()));
    return table;
}

std::string user_of(SecretItem* item) {
    const SecretApi& api = secret_api();
    // The table owns the text that the lookup returns, so the name is copied into a string before
    // the table is released on return.
    TablePtr attributes(api.item_get_attributes(item));
    const auto* user = static_cast<const char*>(api.hash_table_lookup(attributes.get(), "user"));
    // An entry without a user attribute reads as an empty name, mirroring write_credential, which
    // leaves the attribute out when the user is empty.
    return user != nullptr ? std::string(user) : std::string();
}

}  // namespace

std::optional<StoredCredential> read_credential(std::string_view target_text) {
    // Refuses a bad text before the library is loaded or the service contacted.
    check_credential_text(target_text);
    const SecretApi& api = secret_api();
    const ServicePtr service = connect("CredReadW");
    const std::string target(target_text);
    const TablePtr attributes = attributes_for(target, nullptr);
    ErrorSlot failure;
    // Without SECRET_SEARCH_ALL the search yields at most one item, even when several users have
    // an entry for the target. Loading the secrets here is what lets item_get_secret return one
    // below without another call to the service.
    GList* found = api.service_search_sync(service.get(), &credential_schema(), attributes.get(),
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                           nullptr, &failure.error);
    // The error decides, not the list: a null list without an error simply means that nothing
    // matched.
    if (failure.error != nullptr) {
        const std::uint32_t code = windows_code(failure.error);
        if (code == kNotFound) return std::nullopt;
        throw_windows_error("CredReadW", code);
    }
    const ItemList items(found);
    if (items.get() == nullptr) return std::nullopt;
    // Borrowed from items, which therefore has to outlive every use of it.
    auto* item = static_cast<SecretItem*>(items.get()->data);
    // An item that stayed locked keeps its secret: the store is not open to this session.
    const ValuePtr value(api.item_get_locked(item) ? nullptr : api.item_get_secret(item));
    // Null covers both a locked item and an unlocked one whose secret was not loaded.
    if (value == nullptr) throw_windows_error("CredReadW", kNoLogonSession);

    StoredCredential credential;
    credential.user_name = user_of(item);
    // Another program may have written the attribute, so the name is checked on the way in. An
    // empty name is allowed and skips the checks.
    if (!credential.user_name.empty()) {
        check_conversion_size(credential.user_name.size(), "Credential username");
        if (!is_valid_utf8(credential.user_name)) throw std::runtime_error("Credential username contains invalid UTF-16");
    }
    gsize length = 0;
    // The bytes belong to value and are copied while it is alive. They are taken by length, so a
    // NUL inside the secret is kept; a zero length leaves the secret empty.
    const gchar* bytes = api.value_get(value.get(), &length);
    if (bytes != nullptr && length > 0) credential.secret.assign(std::string_view(bytes, length));
    return credential;
}

void write_credential(std::string_view target_text, std::string_view user_text, const Secret& secret) {
    // Needed as a separate test because check_credential_text accepts an empty text, which is fine
    // for the user name but not for the target.
    if (target_text.empty()) throw std::runtime_error("Credential target cannot be empty");
    // A secret of exactly 512 bytes is accepted and one of 513 is refused, before anything is sent
    // to the service.
    if (secret.size() > kMaxCredentialSecretBytes)
        throw std::runtime_error("Credential secret exceeds the Windows Credential Manager limit");
    check_credential_text(target_text);
    check_credential_text(user_text);

    const SecretApi& api = secret_api();
    const ServicePtr service = connect("CredWriteW");
    const std::string target(target_text);
    const std::string user(user_text);
    // An empty user is left out of the attributes rather than stored as an empty text.
    const TablePtr attributes = attributes_for(target, user.empty() ? nullptr : &user);
    // libsecret keeps its copy of the secret in memory it wipes on release.
    const ValuePtr value(api.value_new(secret.c_str(), static_cast<gssize>(secret.size()), "application/octet-stream"));
    // Only a display text for keyring tools; the lookups go by the attributes.
    const std::string label = "tarnwick: " + target;
    {
        ErrorSlot failure;
        // Replaces the item with exactly these attributes, if there is one.
        if (!api.service_store_sync(service.get(), &credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                    label.c_str(), value.get(), nullptr, &failure.error))
            throw_windows_error("CredWriteW", windows_code(failure.error));
    }

    // An entry of the same target stored under another user name is the
    // one being replaced: it goes once the new one is safely in.
    const TablePtr by_target = attributes_for(target, nullptr);
    ErrorSlot failure;
    // Asks for every entry of the target, whatever its user. Only attributes are read from the
    // results, so neither unlocking nor loading the secrets is requested.
    const ItemList items(api.service_search_sync(service.get(), &credential_schema(), by_target.get(),
                                                 SECRET_SEARCH_ALL, nullptr, &failure.error));
    // The new entry is already stored at this point, so an exception from here on reports a failed
    // write while the entry stays in place, possibly beside older ones.
    if (failure.error != nullptr) throw_windows_error("CredWriteW", windows_code(failure.error));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // Spares the entry just written. After storing user "b" over an entry of user "a", the
        // search finds both, and only the one of "a" is deleted.
        if (user_of(item) == user) continue;
        ErrorSlot removal;
        if (!api.item_delete_sync(item, nullptr, &removal.error))
            throw_windows_error("CredWriteW", windows_code(removal.error));
    }
}

// Removes all entries of the target, whatever their user names, and returns false when there is
// none.
bool delete_credential(std::string_view target_text) {
    check_credential_text(target_text);
    const SecretApi& api = secret_api();
    const ServicePtr service = connect("CredDeleteW");
    const std::string target(target_text);
    const TablePtr attributes = attributes_for(target, nullptr);
    ErrorSlot failure;
    const ItemList items(api.service_search_sync(service.get(), &credential_schema(), attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                                 nullptr, &failure.error));
    // The service's "no such object" counts as nothing to delete, just like an empty result; any
    // other error is thrown.
    if (failure.error != nullptr) {
        const std::uint32_t code = windows_code(failure.error);
        if (code == kNotFound) return false;
        throw_windows_error("CredDeleteW", code);
    }
    // An entry in a collection that stays locked is there, not absent.
    for (GList* node = items.get(); node != nullptr; node = node->next)
        if (api.item_get_locked(static_cast<SecretItem*>(node->data))) throw_windows_error("CredDeleteW", kNoLogonSession);
    // Starts only after the loop above has found no locked item, so a locked entry stops the call
    // before anything is removed. A failure in this loop ends it at once, and entries already
    // deleted stay deleted.
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        ErrorSlot removal;
        if (!api.item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &removal.error))
            throw_windows_error("CredDeleteW", windows_code(removal.error));
    }
    // Deleting the items does not change the list, so it still tells whether there was anything to
    // delete.
    return items.get() != nullptr;
}

}  // namespace tarnwick
