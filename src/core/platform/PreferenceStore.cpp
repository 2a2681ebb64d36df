/*
 * Holds the parts of the preference store that do not depend on how a domain is kept: typed
 * values, lookups, transactions and error texts. set() and remove() on the store wrap one
 * operation in a transaction and pass it to commit(), which hands it to the virtual update(). A
 * transaction only records operations; applyTo() replays them on a set of values.
 */
#include "core/platform/PreferenceStore.hpp"

#include "core/platform/Paths.hpp"

#include <cerrno>
#include <cstring>

namespace orlinth {

PreferenceValue PreferenceValue::boolean(bool value) {
    return PreferenceValue(Kind::boolean, value ? 1 : 0);
}

PreferenceValue PreferenceValue::integer(std::int64_t value) {
    return PreferenceValue(Kind::integer, value);
}

// The empty text only selects a constructor; the content lives in raw_. Equality compares raw_
// too, so two unrecognised values are equal only when their JSON is.
PreferenceValue PreferenceValue::unrecognised(nlohmann::json raw) {
    PreferenceValue value(Kind::unrecognised, std::string());
    value.raw_ = std::move(raw);
    return value;
}

bool PreferenceValues::contains(std::string_view key) const {
    return values_.find(key) != values_.end();
}

// The pointer leads into the map and is valid only while that entry exists.
const PreferenceValue* PreferenceValues::value(std::string_view key) const {
    auto found = values_.find(key);
    return found == values_.end() ? nullptr : &found->second;
}

// The kind check matters because data() returns the same member for byte strings and text; without
// it a text would pass as bytes.
std::optional<std::string> PreferenceValues::bytes(std::string_view key) const {
    const auto* stored = value(key);
    if (!stored || stored->kind() != PreferenceValue::Kind::bytes) return std::nullopt;
    return stored->data();
}

std::optional<std::string> PreferenceValues::string(std::string_view key) const {
    const auto* stored = value(key);
    if (!stored || stored->kind() != PreferenceValue::Kind::string) return std::nullopt;
    return stored->data();
}

std::optional<bool> PreferenceValues::boolean(std::string_view key) const {
    const auto* stored = value(key);
    if (!stored || stored->kind() != PreferenceValue::Kind::boolean) return std::nullopt;
    return stored->booleanValue();
}

std::optional<std::int64_t> PreferenceValues::integer(std::string_view key) const {
    const auto* stored = value(key);
    if (!stored || stored->kind() != PreferenceValue::Kind::integer) return std::nullopt;
    return stored->integerValue();
}

PreferenceTransaction& PreferenceTransaction::set(std::string key, PreferenceValue value) {
    operations_.push_back({std::move(key), std::move(value)});
    return *this;
}

PreferenceTransaction& PreferenceTransaction::remove(std::string key) {
    operations_.push_back({std::move(key), std::nullopt});
    return *this;
}

// Later operations win: set k to 1, remove k, set k to 2 leaves 2. Values are copied, so a
// transaction can be applied again, and removing an absent key does nothing.
void PreferenceTransaction::applyTo(PreferenceValues& values) const {
    for (const auto& operation : operations_) {
        if (operation.value)
            values.map().insert_or_assign(operation.key, *operation.value);
        else if (auto found = values.map().find(operation.key); found != values.map().end())
            values.map().erase(found);
    }
}

// "locate" and a "flock" that ended in EWOULDBLOCK get their own sentences; other failures name
// the operation and path, with the system's error text added when errorNumber is not 0.
std::string PreferenceStoreError::description() const {
    if (operation == "locate") return "无法写入偏好设置：" + paths::missingHomeDescription();
    if (operation == "flock" && errorNumber == EWOULDBLOCK)
        return "无法写入偏好设置：另一个进程一直锁定着 " + path.string() + "。";
    std::string text = "无法写入偏好设置（" + operation + " " + path.string() + "）";
    if (errorNumber != 0) text += "：" + std::string(std::strerror(errorNumber));
    return text + "。";
}

// The lambda refers to the caller's transaction, so an update() implementation must call it before
// returning and not keep it.
PreferenceStoreStatus PreferenceStore::commit(const PreferenceTransaction& transaction) {
    return update([&](const PreferenceValues&) { return std::optional<PreferenceTransaction>(transaction); });
}

PreferenceStoreStatus PreferenceStore::set(std::string key, PreferenceValue value) {
    PreferenceTransaction transaction;
    transaction.set(std::move(key), std::move(value));
    return commit(transaction);
}

PreferenceStoreStatus PreferenceStore::remove(std::string key) {
    PreferenceTransaction transaction;
    transaction.remove(std::move(key));
    return commit(transaction);
}

}  // namespace orlinth
