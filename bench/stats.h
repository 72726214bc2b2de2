// Medians for the runner: of one library's runs and of the pairwise ratios
// ours/rival, where pair i is the i-th run of each library.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace bench {

inline std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Median of ours[i]/rival[i] over the pairs both sides completed; pairs with
// a missing (NaN) or zero rival figure are left out.
inline std::optional<double> median_ratio(const std::vector<double> &ours, const std::vector<double> &rival) {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < rival.size(); ++i)
        if (!std::isnan(ours[i]) && !std::isnan(rival[i]) && rival[i] != 0.0) r.push_back(ours[i] / rival[i]);
    return median(r);
}

// The figures of runs that completed (NaN marks a failed run).
inline std::vector<double> completed(const std::vector<double> &v) {
    std::vector<double> out;
    for (double x : v)
        if (!std::isnan(x)) out.push_back(x);
    return out;
}

}  // namespace bench
