#include "axes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace waveform {

range axis_range(double low, double high) {
    if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) {
        return {-1, 1};  // no values, or none finite
    }
    if (low == high) {
        const double margin = low == 0 ? 1 : std::fabs(low) / 10;
        return {low - margin, high + margin};
    }
    return {low, high};
}

// Where `value` lies between low and high, as a share of the way (0 to 1
// inside): halves first, so that no difference of two finite numbers
// overflows.
double share_of(double value, range between) {
    return (value / 2 - between.low / 2) / (between.high / 2 - between.low / 2);
}

// The labels, with the sample's index on the x axis where the times would
// not be finite numbers (an increment so large that they overflow).
plot_labels with_finite_axis(const plot_labels& given, std::uint64_t count) {
    const std::uint64_t last = count > 1 ? count - 1 : 1;
    if (std::isfinite(given.scale.time(0)) && std::isfinite(given.scale.time(last))) {
        return given;
    }
    plot_labels shown = given;
    shown.scale.x_increment.reset();
    shown.scale.x_origin = 0;
    shown.x_name = "sample";
    return shown;
}

plot_labels labels_for(const value_scale& scale, std::string title) {
    return {std::move(title), scale, scale.x_increment ? "time" : "sample", "value", scale.unit};
}

namespace {

// About this many ticks across and up: room for their labels in a plot
// as wide as it is high and a half.
constexpr int X_TICKS = 8;
constexpr int Y_TICKS = 6;

axis labelled(range shown, int wanted, std::string_view unit) {
    axis made{shown, {}};
    const std::vector<double> at = round_ticks(shown.low, shown.high, wanted);
    const double step = at.size() > 1 ? at[1] - at[0] : 0;
    for (const double each : at) {
        made.ticks.push_back({each, tick_text(each, step, unit)});
    }
    return made;
}

}  // namespace

plot_axes axes_for(const envelope& values, const plot_labels& given, std::optional<range> y_shown) {
    const plot_labels labels = with_finite_axis(given, values.count());
    const std::uint64_t last = values.count() > 1 ? values.count() - 1 : 1;
    const range x = axis_range(labels.scale.time(0), labels.scale.time(last));
    const bool y_given = y_shown && std::isfinite(y_shown->low) && std::isfinite(y_shown->high) &&
                         y_shown->low < y_shown->high;
    const range y = y_given ? *y_shown : axis_range(values.least(), values.greatest());
    return {labelled(x, X_TICKS, labels.scale.x_increment ? "s" : ""),
            labelled(y, Y_TICKS, labels.y_unit)};
}

std::vector<double> round_ticks(double low, double high, int wanted) {
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high) || wanted < 1) {
        return {};
    }
    // The two ends, where round numbers between them cannot be told apart
    // (far from zero in a narrow range) or the range is too wide to measure.
    const std::vector<double> ends = {low, high};
    const double span = high / 2 - low / 2;  // half the span, which cannot overflow
    const double rough = span / wanted * 2;
    if (!std::isfinite(rough) || !(rough > 0)) {
        return ends;
    }
    const double power = std::pow(10, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    const double step = (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10) * power;
    const double first = std::ceil(low / step);
    const double last = std::floor(high / step + 1e-9);
    // Counted with an integer: a multiple of the step that no double tells
    // from the next stops a count kept in doubles.
    constexpr double MOST_TICKS = 64;
    if (!std::isfinite(first) || !std::isfinite(last) || !(last - first < MOST_TICKS) ||
        first + 1 == first || last - 1 == last) {
        return ends;
    }
    std::vector<double> ticks;
    const auto count = static_cast<long long>(last - first) + 1;
    for (long long i = 0; i < count; ++i) {
        // Within the range, however the last bit of a product rounds.
        const double tick = std::clamp((first + static_cast<double>(i)) * step, low, high);
        ticks.push_back(tick == 0 ? 0 : tick);
    }
    return ticks;
}

std::string tick_text(double value, double step) {
    // Enough significant digits to tell neighbours apart, no more; whole
    // numbers below a million as they are.
    const double magnitude = std::max(std::fabs(value), std::fabs(step));
    int digits = 6;
    if (step > 0 && std::isfinite(step)) {
        const double needed = std::ceil(std::log10(magnitude / step)) + 1;
        digits = static_cast<int>(std::clamp(std::isnan(needed) ? 6.0 : needed, 1.0, 17.0));
    }
    if (magnitude >= 1 && magnitude < 1e6) {
        digits = std::max(digits, static_cast<int>(std::floor(std::log10(magnitude))) + 1);
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

std::string tick_text(double value, double step, std::string_view unit) {
    if (unit.empty()) {
        return tick_text(value, step);
    }
    if (value == 0) {
        return "0 " + std::string(unit);  // no prefix means anything at zero
    }
    const double magnitude = std::max(std::fabs(value), std::fabs(step));
    int power = 0;
    if (magnitude > 0 && std::isfinite(magnitude)) {
        power = static_cast<int>(std::floor(std::log10(magnitude) / 3)) * 3;
    }
    // Times past a second stay in seconds, as a scope shows them.
    power = std::clamp(power, -15, unit == "s" ? 0 : 9);
    static constexpr const char* prefixes[] = {"f", "p", "n", "\u00b5", "m", "", "k", "M", "G"};
    const double scale = std::pow(10.0, power);
    return tick_text(value / scale, step / scale) + " " + prefixes[(power + 15) / 3] +
           std::string(unit);
}

}  // namespace waveform
