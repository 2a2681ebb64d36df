#pragma once

namespace orlinth {

// How an imported snapshot meets the stored one: `replace` stores it as it
// stands; `merge` replaces stored rules of the same identifier in place,
// appends the others and keeps the stored source apps when the imported text
// is empty.
enum class ImportMode { replace, merge };

}  // namespace orlinth
