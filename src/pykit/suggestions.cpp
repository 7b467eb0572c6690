/*
 * Picks a suggestion by running each candidate through a bounded edit distance. Each accepted
 * candidate tightens the limit for the next, so later comparisons stop sooner. Lengths and edits
 * are counted in UTF-8 bytes, not characters.
 */
#include "pykit/suggestions.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace pykit {
namespace {

constexpr size_t kMaxCandidates = 750;
constexpr size_t kMaxStringSize = 40;
constexpr size_t kMoveCost = 2;
constexpr size_t kCaseCost = 1;

size_t substitution_cost(char a, char b) {
    // Both cases of an ASCII letter share their low five bits ('A' is 65, 'a' is 97, both give 1),
    // so a mismatch here rules out a mere case change.
    if ((a & 31) != (b & 31)) return kMoveCost;
    if (a == b) return 0;
    if ('A' <= a && a <= 'Z') a = static_cast<char>(a + ('a' - 'A'));
    if ('A' <= b && b <= 'Z') b = static_cast<char>(b + ('a' - 'A'));
    return a == b ? kCaseCost : kMoveCost;
}

size_t distance(std::string_view a, std::string_view b, size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    // Only insertions remain: "name" against "names" leaves "s", cost 2. The caller checks the
    // limit.
    if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
    if (a.size() > kMaxStringSize || b.size() > kMaxStringSize) return max_cost + 1;
    if (b.size() < a.size()) std::swap(a, b);
    if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
    size_t row[kMaxStringSize];
    // After each pass, row[i] is the cost of matching the first i + 1 bytes of `a` with the part
    // of `b` read so far. The length check above keeps it within the array.
    for (size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
    size_t result = 0;
    for (size_t bi = 0; bi < b.size(); ++bi) {
        size_t diagonal = result = bi * kMoveCost;
        size_t minimum = SIZE_MAX;
        for (size_t ai = 0; ai < a.size(); ++ai) {
            size_t substitute = diagonal + substitution_cost(b[bi], a[ai]);
            diagonal = row[ai];
            size_t insert_delete = std::min(result, diagonal) + kMoveCost;
            result = std::min(insert_delete, substitute);
            row[ai] = result;
            minimum = std::min(minimum, result);
        }
        // Later rows cannot fall below this minimum, so the limit is already lost.
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

}  // namespace

Ref closest_name(const std::vector<PyObject*>& candidates, PyObject* name) {
    if (candidates.size() >= kMaxCandidates) return {};
    std::string_view wanted = text_of(name);
    PyObject* best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (PyObject* candidate : candidates) {
        if (PyUnicode_Compare(candidate, name) == 0) continue;
        std::string_view text = text_of(candidate);
        // Two four-byte names get (4 + 4 + 3) * 2 / 6 = 3: one full edit plus one case change.
        size_t max_distance = (wanted.size() + text.size() + 3) * kMoveCost / 6;
        // A later candidate must be strictly better, so the first of equals wins. Identical names
        // were skipped, so best_distance is at least 1 and the subtraction cannot wrap.
        max_distance = std::min(max_distance, best_distance - 1);
        size_t d = distance(wanted, text, max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return Ref::borrow(best);
}

}  // namespace pykit
