#include "plot.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "common/text.h"

namespace waveform {

namespace {

constexpr double NONE_YET_LEAST = std::numeric_limits<double>::infinity();
constexpr double NONE_YET_GREATEST = -std::numeric_limits<double>::infinity();

// The range an axis shows: the values', widened where they are all one.
struct range {
    double low;
    double high;
};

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

std::string fixed(double number) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", number);
    return text;
}

// The columns with the gaps between them filled: where there are fewer
// samples than columns, the line from one sample to the next.
std::vector<envelope::column> joined(std::vector<envelope::column> columns) {
    std::size_t last = columns.size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!columns[c].any) {
            continue;
        }
        if (last != columns.size() && c > last + 1) {
            const double from = (columns[last].least + columns[last].greatest) / 2;
            const double to = (columns[c].least + columns[c].greatest) / 2;
            for (std::size_t between = last + 1; between < c; ++between) {
                const double share =
                    static_cast<double>(between - last) / static_cast<double>(c - last);
                const double value = from + (to - from) * share;
                columns[between] = {true, value, value};
            }
        }
        last = c;
    }
    return columns;
}

}  // namespace

envelope::span& envelope::open_span() {
    if (in_last_ == 0) {
        if (spans_.size() >= 2 * resolution_) {
            // Every span is whole here: pairs become one, twice as long.
            for (std::size_t i = 0; i < spans_.size() / 2; ++i) {
                spans_[i] = {std::min(spans_[2 * i].least, spans_[2 * i + 1].least),
                             std::max(spans_[2 * i].greatest, spans_[2 * i + 1].greatest)};
            }
            spans_.resize(spans_.size() / 2);
            per_span_ *= 2;
        }
        spans_.push_back({NONE_YET_LEAST, NONE_YET_GREATEST});
    }
    return spans_.back();
}

void envelope::take_range(std::uint64_t count, double least, double greatest) {
    span& last = open_span();
    // Comparisons leave a NaN out: it has no place on a plot.
    if (least < last.least) {
        last.least = least;
    }
    if (greatest > last.greatest) {
        last.greatest = greatest;
    }
    if (least < least_) {
        least_ = least;
    }
    if (greatest > greatest_) {
        greatest_ = greatest;
    }
    in_last_ = in_last_ + count == per_span_ ? 0 : in_last_ + count;
    count_ += count;
}

void envelope::add(double value) {
    // Infinities are left out as NaN is: they have no place on a plot.
    if (std::isfinite(value)) {
        take_range(1, value, value);
    } else {
        take_range(1, NONE_YET_LEAST, NONE_YET_GREATEST);
    }
}

namespace {

// The least and greatest of `count` samples of type T stored in the
// machine's own order. Lanes of a fixed number, each with its own least and
// greatest, let the compiler use vector instructions even where it would
// not turn a plain loop into them.
template <typename T>
std::pair<double, double> native_range(const unsigned char* data, std::size_t count) {
    constexpr std::size_t LANES = 64 / sizeof(T);
    T least[LANES];
    T greatest[LANES];
    for (std::size_t k = 0; k < LANES; ++k) {
        least[k] = std::numeric_limits<T>::max();
        greatest[k] = std::numeric_limits<T>::lowest();
    }
    std::size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        T values[LANES];
        std::memcpy(values, data + i * sizeof(T), sizeof values);
        for (std::size_t k = 0; k < LANES; ++k) {
            least[k] = values[k] < least[k] ? values[k] : least[k];
            greatest[k] = values[k] > greatest[k] ? values[k] : greatest[k];
        }
    }
    for (; i < count; ++i) {
        T value;
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        least[0] = value < least[0] ? value : least[0];
        greatest[0] = value > greatest[0] ? value : greatest[0];
    }
    return {static_cast<double>(*std::min_element(least, least + LANES)),
            static_cast<double>(*std::max_element(greatest, greatest + LANES))};
}

// The same for any type, a sample at a time.
std::pair<double, double> any_range(const unsigned char* data, std::size_t count,
                                    const sample_type& type) {
    double least = NONE_YET_LEAST;
    double greatest = NONE_YET_GREATEST;
    for (std::size_t i = 0; i < count; ++i) {
        const double value = sample_value(data + i * static_cast<std::size_t>(type.bytes), type);
        least = value < least ? value : least;
        greatest = value > greatest ? value : greatest;
    }
    return {least, greatest};
}

// The least and greatest finite value that `scale` makes of the samples.
std::pair<double, double> finite_range(const unsigned char* data, std::size_t count,
                                       const sample_type& type, const value_scale& scale) {
    double least = NONE_YET_LEAST;
    double greatest = NONE_YET_GREATEST;
    for (std::size_t i = 0; i < count; ++i) {
        const double value =
            scale.value(sample_value(data + i * static_cast<std::size_t>(type.bytes), type));
        if (std::isfinite(value)) {
            least = value < least ? value : least;
            greatest = value > greatest ? value : greatest;
        }
    }
    return {least, greatest};
}

std::pair<double, double> range_of(const unsigned char* data, std::size_t count,
                                   const sample_type& type) {
    const bool native =
        type.bytes == 1 || type.big_endian == (std::endian::native == std::endian::big);
    if (native && type.is == sample_type::kind::signed_integer) {
        switch (type.bytes) {
            case 1:
                return native_range<std::int8_t>(data, count);
            case 2:
                return native_range<std::int16_t>(data, count);
            case 4:
                return native_range<std::int32_t>(data, count);
        }
    }
    if (native && type.is == sample_type::kind::unsigned_integer) {
        switch (type.bytes) {
            case 1:
                return native_range<std::uint8_t>(data, count);
            case 2:
                return native_range<std::uint16_t>(data, count);
            case 4:
                return native_range<std::uint32_t>(data, count);
        }
    }
    return any_range(data, count, type);
}

}  // namespace

void envelope::add_samples(const unsigned char* data, std::size_t count, const sample_type& type,
                           const value_scale& scale) {
    const auto size = static_cast<std::size_t>(type.bytes);
    while (count > 0) {
        // As many as the span being filled still takes (a new one: as many
        // as one holds).
        const auto run =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, per_span_ - in_last_));
        const auto [least, greatest] = range_of(data, run, type);
        double low = scale.value(least);
        double high = scale.value(greatest);
        if (low > high) {  // a negative scale turns the range around
            std::swap(low, high);
        }
        if (!(least <= greatest)) {  // no value at all in the run
            low = NONE_YET_LEAST;
            high = NONE_YET_GREATEST;
        } else if (!std::isfinite(low) || !std::isfinite(high)) {
            // An infinity among them, or one the scale makes: the finite
            // values alone, one by one.
            std::tie(low, high) = finite_range(data, run, type, scale);
        }
        take_range(run, low, high);
        data += run * size;
        count -= run;
    }
}

std::vector<envelope::column> envelope::columns(std::size_t width) const {
    std::vector<column> result(width);
    if (width == 0 || count_ == 0) {
        return result;
    }
    for (std::size_t s = 0; s < spans_.size(); ++s) {
        const span& each = spans_[s];
        if (!(each.least <= each.greatest)) {
            continue;
        }
        const double first = static_cast<double>(s) * static_cast<double>(per_span_);
        const auto c =
            std::min(width - 1, static_cast<std::size_t>(first * static_cast<double>(width) /
                                                         static_cast<double>(count_)));
        column& into = result[c];
        into.least = into.any ? std::min(into.least, each.least) : each.least;
        into.greatest = into.any ? std::max(into.greatest, each.greatest) : each.greatest;
        into.any = true;
    }
    return result;
}

plot_labels labels_for(const value_scale& scale, std::string title) {
    return {std::move(title), scale, scale.x_increment ? "time (s)" : "sample", "value"};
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
        const double tick = (first + static_cast<double>(i)) * step;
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

namespace {

// Where an SVG plot's parts go, and how values map to pixels.
struct svg_frame {
    static constexpr int WIDTH = 900;
    static constexpr int HEIGHT = 450;
    static constexpr int LEFT = 90;
    static constexpr int TOP = 40;
    static constexpr int PLOT_WIDTH = WIDTH - LEFT - 20;
    static constexpr int PLOT_HEIGHT = HEIGHT - TOP - 60;

    range x;
    range y;

    double x_pixel(double at) const { return LEFT + share_of(at, x) * PLOT_WIDTH; }
    double y_pixel(double value) const { return TOP + (1 - share_of(value, y)) * PLOT_HEIGHT; }
};

std::string svg_line(const std::string& x1, const std::string& y1, const std::string& x2,
                     const std::string& y2) {
    return "<line x1=\"" + x1 + "\" y1=\"" + y1 + "\" x2=\"" + x2 + "\" y2=\"" + y2 + "\"/>\n";
}

std::string svg_text(const std::string& x, const std::string& y, const char* anchor,
                     const std::string& text) {
    return "<text x=\"" + x + "\" y=\"" + y + "\" text-anchor=\"" + anchor + "\">" + text +
           "</text>\n";
}

// The grid at round numbers, the frame, the ticks' numbers and the axes' names.
std::string svg_axes(const svg_frame& frame, const plot_labels& labels) {
    using f = svg_frame;
    const std::vector<double> x_ticks = round_ticks(frame.x.low, frame.x.high, 8);
    const std::vector<double> y_ticks = round_ticks(frame.y.low, frame.y.high, 6);
    const std::string top = std::to_string(f::TOP);
    const std::string bottom = std::to_string(f::TOP + f::PLOT_HEIGHT);
    const std::string left = std::to_string(f::LEFT);
    const std::string right = std::to_string(f::LEFT + f::PLOT_WIDTH);
    std::string svg = "<g id=\"grid\" stroke=\"#ccc\" stroke-width=\"1\">\n";
    for (const double tick : x_ticks) {
        svg += svg_line(fixed(frame.x_pixel(tick)), top, fixed(frame.x_pixel(tick)), bottom);
    }
    for (const double tick : y_ticks) {
        svg += svg_line(left, fixed(frame.y_pixel(tick)), right, fixed(frame.y_pixel(tick)));
    }
    svg += "<rect x=\"" + left + "\" y=\"" + top + "\" width=\"" + std::to_string(f::PLOT_WIDTH) +
           "\" height=\"" + std::to_string(f::PLOT_HEIGHT) +
           "\" fill=\"none\" stroke=\"#333\"/>\n</g>\n<g id=\"ticks\" fill=\"#333\">\n";
    const double x_step = x_ticks.size() > 1 ? x_ticks[1] - x_ticks[0] : 0;
    for (const double tick : x_ticks) {
        svg += svg_text(fixed(frame.x_pixel(tick)), std::to_string(f::TOP + f::PLOT_HEIGHT + 18),
                        "middle", tick_text(tick, x_step));
    }
    const double y_step = y_ticks.size() > 1 ? y_ticks[1] - y_ticks[0] : 0;
    for (const double tick : y_ticks) {
        svg += svg_text(std::to_string(f::LEFT - 6), fixed(frame.y_pixel(tick) + 4), "end",
                        tick_text(tick, y_step));
    }
    svg += svg_text(std::to_string(f::LEFT + f::PLOT_WIDTH / 2), std::to_string(f::HEIGHT - 14),
                    "middle", text::for_xml(labels.x_name));
    svg += "<text transform=\"translate(18 " + std::to_string(f::TOP + f::PLOT_HEIGHT / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + text::for_xml(labels.y_name) +
           "</text>\n</g>\n";
    return svg;
}

// The trace: in each pixel column, from the greatest value to the least.
std::string svg_trace(const svg_frame& frame, const envelope& values, const plot_labels& labels) {
    const double last_index = values.count() > 1 ? static_cast<double>(values.count() - 1) : 1;
    const double step = labels.scale.x_increment.value_or(1);
    std::string svg =
        "<polyline id=\"trace\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1\" points=\"";
    const std::vector<envelope::column> columns = values.columns(svg_frame::PLOT_WIDTH);
    bool first = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!columns[c].any) {
            continue;
        }
        // The column's place on the x axis, as the samples in it have.
        const double index = static_cast<double>(c) / svg_frame::PLOT_WIDTH * last_index;
        const std::string at = fixed(std::clamp(frame.x_pixel(labels.scale.time(0) + index * step),
                                                double{svg_frame::LEFT},
                                                double{svg_frame::LEFT + svg_frame::PLOT_WIDTH}));
        svg += (first ? "" : " ") + at + "," + fixed(frame.y_pixel(columns[c].greatest)) + " " +
               at + "," + fixed(frame.y_pixel(columns[c].least));
        first = false;
    }
    return svg + "\"/>\n";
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

}  // namespace

std::string svg_plot(const envelope& values, const plot_labels& given) {
    using f = svg_frame;
    const plot_labels labels = with_finite_axis(given, values.count());
    const std::uint64_t last = values.count() > 1 ? values.count() - 1 : 1;
    const svg_frame frame{axis_range(labels.scale.time(0), labels.scale.time(last)),
                          axis_range(values.least(), values.greatest())};
    const std::string width = std::to_string(f::WIDTH);
    const std::string height = std::to_string(f::HEIGHT);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
           "<text id=\"title\" x=\"" +
           std::to_string(f::WIDTH / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">" +
           text::for_xml(labels.title) + "</text>\n" + svg_axes(frame, labels) +
           svg_trace(frame, values, labels) + "</svg>\n";
}

namespace {

// Braille cells: dots two wide and four high in each.
class braille_grid {
public:
    braille_grid(int cells, int rows)
        : cells_(cells), rows_(rows), bits_(static_cast<std::size_t>(cells * rows), 0) {}

    int dots_wide() const { return 2 * cells_; }
    int dots_high() const { return 4 * rows_; }

    // Sets the dots of column `x` from row `from` to row `to` (row 0 at the top).
    void fill(int x, int from, int to) {
        static constexpr unsigned char BITS[2][4] = {{0x01, 0x02, 0x04, 0x40},
                                                     {0x08, 0x10, 0x20, 0x80}};
        for (int r = std::max(from, 0); r <= std::min(to, dots_high() - 1); ++r) {
            bits_[static_cast<std::size_t>((r / 4) * cells_ + x / 2)] |= BITS[x % 2][r % 4];
        }
    }

    // One row of cells in UTF-8.
    std::string row(int r) const {
        std::string out;
        for (int cell = 0; cell < cells_; ++cell) {
            const unsigned code = 0x2800u + bits_[static_cast<std::size_t>(r * cells_ + cell)];
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return out;
    }

private:
    int cells_;
    int rows_;
    std::vector<unsigned char> bits_;
};

// Draws each column from its greatest value to its least, reaching over to
// the column before so that the trace is one line.
void draw_trace(braille_grid& grid, const std::vector<envelope::column>& columns, range y) {
    const int high = grid.dots_high();
    const auto dot_row = [&](double value) {
        const double share = 1 - share_of(value, y);
        return std::clamp(static_cast<int>(std::lround(share * (high - 1))), 0, high - 1);
    };
    int previous_top = -1;
    int previous_bottom = -1;
    for (int x = 0; x < grid.dots_wide(); ++x) {
        const envelope::column& each = columns[static_cast<std::size_t>(x)];
        if (!each.any) {
            previous_top = previous_bottom = -1;
            continue;
        }
        const int top = dot_row(each.greatest);
        const int bottom = dot_row(each.least);
        int from = top;
        int to = bottom;
        if (previous_top >= 0) {
            from = std::min(from, previous_bottom + 1);
            to = std::max(to, previous_top - 1);
        }
        previous_top = top;
        previous_bottom = bottom;
        grid.fill(x, from, to);
    }
}

std::string number_text(double number) {
    char text[32];
    *write_number(text, number) = '\0';
    return text;
}

// The line under a terminal plot: how many samples, over what, of what values.
std::string summary_line(const envelope& values, const plot_labels& labels) {
    std::string line = std::to_string(values.count()) + " samples";
    if (values.count() > 0) {
        const std::uint64_t last = values.count() - 1;
        const time_writer times(labels.scale);
        const auto time_text = [&times](std::uint64_t index) {
            char text[48];
            return std::string(text, times.write(text, index));
        };
        line += ", " + labels.x_name + " " + time_text(0) + " to " +
                (labels.scale.x_increment ? time_text(last) : std::to_string(last)) + ", values " +
                number_text(values.least()) + " to " + number_text(values.greatest());
    }
    return line;
}

}  // namespace

std::string terminal_plot(const envelope& values, const plot_labels& given, int width, int rows) {
    const plot_labels labels = with_finite_axis(given, values.count());
    const range y = axis_range(values.least(), values.greatest());
    const double step = y.high / 4 - y.low / 4;
    const std::string top_label = tick_text(y.high, step);
    const std::string bottom_label = tick_text(y.low, step);
    const int label_width = static_cast<int>(std::max(top_label.size(), bottom_label.size()));
    braille_grid grid(std::max(1, width - label_width - 2), rows);
    draw_trace(grid, joined(values.columns(static_cast<std::size_t>(grid.dots_wide()))), y);

    std::string out = labels.title.empty() ? "" : labels.title + "\n";
    for (int row = 0; row < rows; ++row) {
        const std::string label = row == 0 ? top_label : row == rows - 1 ? bottom_label : "";
        out += std::string(static_cast<std::size_t>(label_width) - label.size(), ' ') + label +
               " \u2502" + grid.row(row) + "\n";
    }
    return out + std::string(static_cast<std::size_t>(label_width) + 2, ' ') +
           summary_line(values, labels) + "\n";
}

}  // namespace waveform
