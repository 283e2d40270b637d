// The plot in a terminal, in braille cells.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "axes.h"
#include "plot.h"

namespace waveform {

namespace {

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
        // Times as the axes of a scope label them (2 ms, 500 µs), but where
        // the origin lies so far from zero that only the exact decimal
        // tells one sample's time from the next.
        const bool engineering = labels.scale.x_increment && !times.exact() && !times.steps_lost();
        const auto time_text = [&times, &labels, engineering](std::uint64_t index) {
            if (engineering) {
                return tick_text(labels.scale.time(index), *labels.scale.x_increment, "s");
            }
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
