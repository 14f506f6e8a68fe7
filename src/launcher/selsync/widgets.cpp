/*
 * Draws the terminal's pop-ups and lists with ncurses and reads the keys that drive them. The
 * terminal must be started before anything is drawn or read. The modal functions run a loop of
 * their own: redraw what lies beneath, measure and draw the pop-up, show the frame, then wait for
 * one key and either return or change local state. Since position and size are worked out on every
 * pass, a resize needs no more than another pass. Text reaches the screen through `put`, which
 * clips it by columns, not bytes.
 */
#include "launcher/selsync/widgets.h"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <filesystem>
#include <system_error>

// Both must be defined before the header is included: the first exposes the wide-character calls,
// the second stops curses macros such as `erase` and `clear` from rewriting the string methods of
// the same name.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include "launcher/selsync/text_width.h"

namespace orvane::selsync::ui {

namespace {

namespace stdfs = std::filesystem;

attr_t attr_of(Style style) {
    switch (style) {
        case Style::BOLD:
            return A_BOLD;
        case Style::REVERSE:
            return A_REVERSE;
        case Style::NORMAL:
            break;
    }
    return A_NORMAL;
}

// Where a pop-up of the given size sits: the middle of the screen, never off it.
struct Area {
    // The order matters: `centered` fills these by position.
    int y, x, height, width;
};

// The size is cut to the screen before it is centred, so callers must draw with the returned size,
// not the one they asked for. On 24 lines by 80 columns, a 7 by 70 box lands at y 8, x 5.
Area centered(int height, int width) {
    height = std::min(height, lines());
    width = std::min(width, columns());
    return {std::max(0, (lines() - height) / 2), std::max(0, (columns() - width) / 2), height,
            width};
}

// Lays the labels out from right to left, with one free column after each. With `right` at 74, "<
// Cancel >" starts at 63 and "< OK >" at 56. Widths are counted in bytes, so labels must be plain
// ASCII.
void buttons(int y, int right, const std::vector<std::string>& labels, size_t focus) {
    int x = right;
    for (size_t i = labels.size(); i-- > 0;) {
        const std::string text = "< " + labels[i] + " >";
        x -= static_cast<int>(text.size()) + 1;
        put(y, std::max(0, x), text, static_cast<int>(text.size()),
            i == focus ? Style::REVERSE : Style::NORMAL);
    }
}

}  // namespace

// Raw mode delivers Ctrl combinations as keys instead of signals, which is how the file selector
// can take Ctrl-C as cancel. `keypad` turns arrow sequences into single codes, and the short
// escape delay, in milliseconds, keeps a lone ESC from seeming to hang.
void start_terminal() {
    // Must come before `initscr`: ncurses takes its character encoding from the locale, and so
    // does the width measuring.
    std::setlocale(LC_ALL, "");
    ::initscr();
    ::raw();
    ::noecho();
    ::nonl();
    ::keypad(stdscr, TRUE);
    ::set_escdelay(25);
    ::curs_set(0);
}

void stop_terminal() {
    ::endwin();
}

int lines() {
    return LINES;
}
int columns() {
    return COLS;
}

// The `function` flag has to be kept with the code, because the two number ranges overlap: 260 is
// KEY_LEFT as a function key but U+0104 as a character. Callers must test the flag before
// comparing codes. A failed read gives a default `Key`.
Key read_key() {
    wint_t ch = 0;
    const int kind = ::wget_wch(stdscr, &ch);
    if (kind == ERR) return {};
    Key key{kind == KEY_CODE_YES, static_cast<int>(ch)};
    // The next frame is drawn whole: after a resize the old picture is no guide.
    if (is_resize(key)) ::clearok(curscr, TRUE);
    return key;
}

bool is_resize(Key key) {
    return key.function && key.code == KEY_RESIZE;
}

// Clears only the ncurses buffer; the terminal itself changes when the buffer is refreshed, so the
// blank state does not flicker.
void begin_frame() {
    ::erase();
}
void end_frame() {
    ::refresh();
}

// Draws nothing when the start is off the screen or no width is left, so callers may pass
// positions computed for a small terminal. `width` is a limit, not a padding: a shorter text
// leaves the rest of the row untouched.
void put(int y, int x, const std::string& text, int width, Style style) {
    if (y < 0 || y >= lines() || x < 0 || x >= columns() || width <= 0) return;
    width = std::min(width, columns() - x);
    std::wstring wide = to_wide(text);
    // A control character in a name (a newline, an escape) would move the terminal's cursor.
    for (auto& c : wide)
        if (std::iswcntrl(static_cast<wint_t>(c))) c = L'?';
    // Cut by columns first, since the curses call below counts characters and would let CJK text
    // run over.
    const std::wstring shown = fit(wide, width);
    ::attron(attr_of(style));
    ::mvaddnwstr(y, x, shown.c_str(), static_cast<int>(shown.size()));
    ::attroff(attr_of(style));
}

// Blanks the whole area first so that nothing beneath shows through. The title sits in the top
// edge and is clipped to stay clear of the right corner.
void box(int y, int x, int height, int width, const std::string& title) {
    if (height < 2 || width < 2) return;
    for (int row = y; row < y + height; ++row) ::mvhline(row, x, ' ', width);
    ::mvhline(y, x + 1, ACS_HLINE, width - 2);
    ::mvhline(y + height - 1, x + 1, ACS_HLINE, width - 2);
    ::mvvline(y + 1, x, ACS_VLINE, height - 2);
    ::mvvline(y + 1, x + width - 1, ACS_VLINE, height - 2);
    ::mvaddch(y, x, ACS_ULCORNER);
    ::mvaddch(y, x + width - 1, ACS_URCORNER);
    ::mvaddch(y + height - 1, x, ACS_LLCORNER);
    ::mvaddch(y + height - 1, x + width - 1, ACS_LRCORNER);
    if (!title.empty() && width > 6) put(y, x + 2, " " + title + " ", width - 4, Style::BOLD);
}

void ListView::draw(int y, int x, int height, int width, const std::vector<ListItem>& items,
                    int cursor, bool focused) {
    if (height <= 0) return;
    const int count = static_cast<int>(items.size());
    if (cursor < top_) top_ = cursor;
    if (cursor >= top_ + height) top_ = cursor - height + 1;
    // Pulls the view back when the list got shorter or the window taller, so no blank rows show
    // while lines remain above.
    top_ = std::clamp(top_, 0, std::max(0, count - height));
    for (int row = 0; row < height && top_ + row < count; ++row) {
        const auto& item = items[static_cast<size_t>(top_ + row)];
        const bool at = top_ + row == cursor;
        std::string text = item.mark.empty() ? item.text : item.mark + " " + item.text;
        put(y + row, x, text, width, at ? (focused ? Style::REVERSE : Style::BOLD) : Style::NORMAL);
    }
    // Lines above or below the view are hinted at in the frame's right edge.
    if (top_ > 0) put(y, x + width, "^", 1);
    if (top_ + height < count) put(y + height - 1, x + width, "v", 1);
}

// Fills lines greedily: at width 7, "one two three" becomes "one two" and "three". Runs of spaces
// collapse to one, while line breaks are kept, so "a\n\nb" gives three lines with an empty one
// between. The result has at least one line, even for empty text.
std::vector<std::string> wrap(const std::string& text, int width) {
    std::vector<std::string> out;
    std::wstring line;
    std::wstring word;
    auto flush_word = [&] {
        if (word.empty()) return;
        std::wstring joined = line.empty() ? word : line + L" " + word;
        if (display_width(joined) <= width) {
            line = joined;
        } else {
            if (!line.empty()) out.push_back(to_utf8(line));
            // A word longer than a line is cut where it must be.
            while (display_width(word) > width) {
                std::wstring head = fit(word, width);
                // Not even one character fits, as with a CJK character in a single column; without
                // this the loop would never end.
                if (head.empty()) break;
                out.push_back(to_utf8(head));
                word = word.substr(head.size());
            }
            // What is left of a cut word starts the new line, and later words may still join it.
            line = word;
        }
        word.clear();
    };
    for (wchar_t c : to_wide(text)) {
        if (c == L' ' || c == L'\n') {
            flush_word();
            if (c == L'\n') {
                out.push_back(to_utf8(line));
                line.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    flush_word();
    if (!line.empty() || out.empty()) out.push_back(to_utf8(line));
    return out;
}

// Returns true only when ENTER or space is pressed with OK in focus; ESC gives false even when OK
// is the sole button.
bool dialog(const Redraw& beneath, const std::string& title, const std::string& text,
            bool with_cancel) {
    size_t focus = 0;
    const std::vector<std::string> labels =
        with_cancel ? std::vector<std::string>{"OK", "Cancel"} : std::vector<std::string>{"OK"};
    while (true) {
        beneath();
        const int width = std::min(columns(), 70);
        const auto text_lines = wrap(text, width - 4);
        // The five extra rows are the two frame edges, a blank row above and below the text, and
        // the button row.
        const Area area = centered(static_cast<int>(text_lines.size()) + 5, width);
        box(area.y, area.x, area.height, area.width, title);
        for (size_t i = 0; i < text_lines.size(); ++i)
            put(area.y + 1 + static_cast<int>(i) + 1, area.x + 2, text_lines[i], area.width - 4);
        buttons(area.y + area.height - 2, area.x + area.width - 1, labels, focus);
        end_frame();
        const Key key = read_key();
        // Going round again measures and wraps the text for the new size, and the focus is kept.
        if (is_resize(key)) continue;
        if (is_enter(key) || (!key.function && key.code == ' ')) return focus == 0;
        if (!key.function && key.code == ESCAPE) return false;
        if ((!key.function && key.code == TAB) ||
            (key.function &&
             (key.code == KEY_LEFT || key.code == KEY_RIGHT || key.code == KEY_BTAB)))
            focus = (focus + 1) % labels.size();
    }
}

// Gives the index of the chosen entry, or nothing when the list is empty or the user leaves with
// ESC or Ctrl-X. The highlight stops at both ends rather than wrapping round.
std::optional<size_t> menu(const Redraw& beneath, const std::string& title,
                           const std::vector<std::string>& entries) {
    if (entries.empty()) return std::nullopt;
    size_t at = 0;
    ListView view;
    while (true) {
        beneath();
        int width = display_width(to_wide(title)) + 8;
        // Four extra columns cover the frame and one blank on each side, matching the `width - 4`
        // passed to the view.
        for (const auto& e : entries) width = std::max(width, display_width(to_wide(e)) + 4);
        const Area area = centered(static_cast<int>(entries.size()) + 2, width);
        box(area.y, area.x, area.height, area.width, title);
        std::vector<ListItem> items;
        for (const auto& e : entries) items.push_back({"", e});
        view.draw(area.y + 1, area.x + 2, area.height - 2, area.width - 4, items,
                  static_cast<int>(at), true);
        end_frame();
        const Key key = read_key();
        if (is_resize(key)) continue;
        if (is_enter(key)) return at;
        if (!key.function && (key.code == ESCAPE || key.code == CTRL_X)) return std::nullopt;
        const ListKey move = list_key(key);
        if (move == ListKey::UP && at > 0) --at;
        if (move == ListKey::DOWN && at + 1 < entries.size()) ++at;
    }
}

// Draws over whatever frame is current and returns without waiting for a key, so the caller can go
// on with slow work while it shows.
void notice(const std::string& text) {
    const int width = std::min(columns(), display_width(to_wide(text)) + 6);
    const Area area = centered(3, width);
    box(area.y, area.x, area.height, area.width);
    put(area.y + 1, area.x + 3, text, area.width - 6);
    end_frame();
}

namespace {

struct Entry {
    std::string name;
    bool folder = false;
};

// The folder a typed path points into: the path itself when it is a folder, else its parent.
stdfs::path folder_of(const std::string& typed) {
    std::error_code ec;
    stdfs::path path = typed.empty() ? stdfs::path("/") : stdfs::path(typed);
    // With the error code, a missing or unreadable path counts as no folder instead of throwing. A
    // half-typed "/home/us" therefore lists "/home", and a bare name without a parent lists "/".
    if (stdfs::is_directory(path, ec)) return path;
    return path.parent_path().empty() ? stdfs::path("/") : path.parent_path();
}

// A folder that cannot be read gives no entries of its own rather than an error. Folders sort
// before files, each group by name.
std::vector<Entry> entries_of(const stdfs::path& folder) {
    std::vector<Entry> out;
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so one entry whose type cannot be read does not end the listing.
        std::error_code type_ec;
        out.push_back({it->path().filename().string(), it->is_directory(type_ec)});
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        return a.folder != b.folder ? a.folder : a.name < b.name;
    });
    // Added after sorting so that it stays first.
    if (folder != folder.root_path()) out.insert(out.begin(), Entry{"..", true});
    return out;
}

}  // namespace

// The typed path is the state that drives everything: the listing is read again from it on every
// pass. ENTER returns it only while no entry is highlighted; on an entry, even a file, ENTER
// copies that entry's path into the field, and a second ENTER returns it. The result is not
// checked: it may name something that does not exist, or be empty.
std::optional<std::string> file_selector(const Redraw& beneath, const std::string& title,
                                         const std::string& start) {
    // Held as wide characters so that backspace removes one character, not one byte of its UTF-8
    // form.
    std::wstring typed = to_wide(start);
    int at = -1;  // the highlighted entry; none while the user types
    ListView view;
    while (true) {
        const stdfs::path folder = folder_of(to_utf8(typed));
        const auto entries = entries_of(folder);
        beneath();
        const Area area = centered(std::max(10, lines() - 4), std::min(columns(), 90));
        box(area.y, area.x, area.height, area.width, title);
        put(area.y + 1, area.x + 2, "Path: ", 6, Style::BOLD);
        // The end of a long path is what is being typed: it stays in view.
        std::wstring shown = typed;
        // The text starts 8 columns in, and the "_" after it takes one more; a 90-column box
        // leaves 80 for the path.
        const int room = area.width - 10;
        while (display_width(shown) > room && !shown.empty()) shown.erase(0, 1);
        put(area.y + 1, area.x + 8, to_utf8(shown) + "_", room + 1,
            at < 0 ? Style::REVERSE : Style::NORMAL);
        std::vector<ListItem> items;
        for (const auto& e : entries) items.push_back({"", e.folder ? e.name + "/" : e.name});
        view.draw(area.y + 3, area.x + 2, area.height - 5, area.width - 4, items, std::max(at, 0),
                  at >= 0);
        put(area.y + area.height - 2, area.x + 2,
            "ENTER: open/choose  UP/DOWN: browse  ^U: clear  ESC: cancel", area.width - 4);
        end_frame();
        const Key key = read_key();
        if (is_resize(key)) continue;
        if (!key.function && (key.code == ESCAPE || key.code == CTRL_C)) return std::nullopt;
        if (is_enter(key)) {
            if (at < 0) return to_utf8(typed);
            const Entry& e = entries[static_cast<size_t>(at)];
            stdfs::path next = e.name == ".." ? folder.parent_path() : folder / e.name;
            typed = to_wide(next.string());
            // With the slash in place, further typing names something inside the folder.
            if (e.folder && typed.back() != L'/') typed += L'/';
            at = -1;
            // The scroll position belonged to the previous listing.
            view.reset();
            continue;
        }
        if (is_backspace(key)) {
            if (!typed.empty()) typed.pop_back();
            at = -1;
            continue;
        }
        if (!key.function && key.code == CTRL_U) {
            typed.clear();
            at = -1;
            continue;
        }
        const ListKey move = list_key(key);
        const int count = static_cast<int>(entries.size());
        if (move == ListKey::DOWN || (key.function && key.code == KEY_NPAGE)) {
            // The first step down goes from -1 to entry 0. With no entries the limit is -1 too, so
            // nothing gets highlighted.
            at = std::min(count - 1, at + (move == ListKey::DOWN ? 1 : area.height - 5));
            continue;
        }
        if (move == ListKey::UP || (key.function && key.code == KEY_PPAGE)) {
            // Moving up past the first entry gives -1, which hands the focus back to the path
            // field.
            at = std::max(-1, at - (move == ListKey::UP ? 1 : area.height - 5));
            continue;
        }
        // Control characters that no branch above took are dropped here, and so are function keys,
        // whose codes would otherwise pass for letters.
        if (!key.function && key.code >= 32 && key.code != 127) {
            typed.push_back(static_cast<wchar_t>(key.code));
            at = -1;
        }
    }
}

}  // namespace orvane::selsync::ui
