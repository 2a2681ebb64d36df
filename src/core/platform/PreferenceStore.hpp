#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/Result.hpp"

namespace orlinth {

// One typed value of a preference domain. Byte strings and text strings are
// distinct kinds, as are booleans and integers. An entry written by a newer
// version in a form this one does not know is kept as `unrecognised`: it reads
// as absent through the typed accessors but survives every rewrite.
class PreferenceValue {
public:
    enum class Kind { bytes, string, boolean, integer, unrecognised };

    static PreferenceValue bytes(std::string data) { return PreferenceValue(Kind::bytes, std::move(data)); }
    static PreferenceValue string(std::string text) { return PreferenceValue(Kind::string, std::move(text)); }
    static PreferenceValue boolean(bool value);
    static PreferenceValue integer(std::int64_t value);
    static PreferenceValue unrecognised(nlohmann::json raw);

    Kind kind() const { return kind_; }
    // The data of a byte string or the text of a string.
    const std::string& data() const { return text_; }
    bool booleanValue() const { return number_ != 0; }
    std::int64_t integerValue() const { return number_; }
    const nlohmann::json& raw() const { return raw_; }

    friend bool operator==(const PreferenceValue&, const PreferenceValue&) = default;

private:
    PreferenceValue(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    PreferenceValue(Kind kind, std::int64_t number) : kind_(kind), number_(number) {}

    Kind kind_ = Kind::string;
    std::string text_;
    std::int64_t number_ = 0;
    nlohmann::json raw_;
};

// The contents of a preference domain at one moment. The typed readers answer
// nothing when the key is absent or holds a value of another kind.
class PreferenceValues {
public:
    using Map = std::map<std::string, PreferenceValue, std::less<>>;

    PreferenceValues() = default;
    explicit PreferenceValues(Map values) : values_(std::move(values)) {}

    bool contains(std::string_view key) const;
    const PreferenceValue* value(std::string_view key) const;
    std::optional<std::string> bytes(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;

    const Map& map() const { return values_; }
    Map& map() { return values_; }
    bool empty() const { return values_.empty(); }

    friend bool operator==(const PreferenceValues&, const PreferenceValues&) = default;

private:
    Map values_;
};

// An ordered list of key writes that a store applies as one unit: either all
// of them become visible at once or none does.
class PreferenceTransaction {
public:
    struct Operation {
        std::string key;
        std::optional<PreferenceValue> value;  // absent: delete the key
    };

    PreferenceTransaction& set(std::string key, PreferenceValue value);
    PreferenceTransaction& remove(std::string key);

    const std::vector<Operation>& operations() const { return operations_; }
    bool empty() const { return operations_.empty(); }
    // Applies the operations, in order, to `values`.
    void applyTo(PreferenceValues& values) const;

private:
    std::vector<Operation> operations_;
};

// A store that could not write. The description is the user-facing text.
struct PreferenceStoreError {
    std::filesystem::path path;
    std::string operation;  // what was attempted, for example "rename"
    int errorNumber = 0;

    std::string description() const;
    friend bool operator==(const PreferenceStoreError&, const PreferenceStoreError&) = default;
};

using PreferenceStoreStatus = Result<std::monostate, PreferenceStoreError>;

// A persistent per-user key/value domain. Reading never fails (an unreadable
// domain reads as empty); a commit is durable when it returns success, so two
// processes opening the same domain see each other's committed writes.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // What an update makes of the domain's contents: the writes to commit, or
    // nothing to leave the domain as it is.
    using Change = std::function<std::optional<PreferenceTransaction>(const PreferenceValues& current)>;

    // Everything stored in the domain now, read afresh. Takes no lock.
    virtual PreferenceValues read() const = 0;
    // Read, change and write as one unit: reads the domain as the last writer
    // left it, passes it to `change`, and commits the transaction `change`
    // returns, with no other writer's commit in between, so nothing written
    // meanwhile by another process is lost. Readers are never held up.
    // Writers wait for one another only a bounded time; one that cannot get
    // its turn fails and writes nothing. The transaction's writes are applied
    // in order as one atomic unit and are durable when this returns success;
    // a result equal to what is stored writes nothing. When `change` returns
    // nothing, or throws (the exception passes through), nothing is written.
    // `change` runs while other writers wait: keep it short.
    virtual PreferenceStoreStatus update(const Change& change) = 0;
    // `update` with a fixed transaction. Keys the transaction does not name
    // keep their values, including values written meanwhile by another process.
    PreferenceStoreStatus commit(const PreferenceTransaction& transaction);

    // Single-key conveniences.
    bool contains(std::string_view key) const { return read().contains(key); }
    std::optional<std::string> bytes(std::string_view key) const { return read().bytes(key); }
    std::optional<std::string> string(std::string_view key) const { return read().string(key); }
    std::optional<bool> boolean(std::string_view key) const { return read().boolean(key); }
    std::optional<std::int64_t> integer(std::string_view key) const { return read().integer(key); }
    PreferenceStoreStatus set(std::string key, PreferenceValue value);
    PreferenceStoreStatus remove(std::string key);
    // Every commit is written through at once; this only reports success and
    // exists for callers that want to state the intent.
    virtual PreferenceStoreStatus flush() { return std::monostate{}; }
};

}  // namespace orlinth
