#pragma once
// The browser's small widget layer on ncursesw: text in columns, boxes, a scrolling list, a
// message/confirm dialog, a menu, a notice and a file selector. Everything draws on the standard
// screen; a pop-up takes a function that draws what lies beneath it, so that a resized terminal
// is drawn again whole, pop-up included.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/selsync/keys.h"

namespace orvane::selsync::ui {

using Redraw = std::function<void()>;

enum class Style { NORMAL, BOLD, REVERSE };

// Starts and ends curses on the terminal (UTF-8 aware, raw keys so ^S and ^C reach us).
void start_terminal();
void stop_terminal();
int lines();
int columns();

// The next key; a resize is reported as KEY_RESIZE after the next draw was made a full one.
Key read_key();
bool is_resize(Key key);

// Clears the screen for a new frame.
void begin_frame();
void end_frame();

// Text at (y, x) cut to `width` columns.
void put(int y, int x, const std::string& text, int width, Style style = Style::NORMAL);
// A frame with the title in its top edge; the inside is cleared.
void box(int y, int x, int height, int width, const std::string& title = "");

struct ListItem {
    std::string mark;
    std::string text;
};

// A list that keeps the cursor's line in view; it remembers where it scrolled to.
class ListView {
  public:
    void draw(int y, int x, int height, int width, const std::vector<ListItem>& items, int cursor,
              bool focused);
    void reset() { top_ = 0; }

  private:
    int top_ = 0;
};

// A message with OK, or a question with OK and Cancel: whether OK was chosen.
bool dialog(const Redraw& beneath, const std::string& title, const std::string& text,
            bool with_cancel);
// A menu of entries: the index chosen, or nothing.
std::optional<size_t> menu(const Redraw& beneath, const std::string& title,
                           const std::vector<std::string>& entries);
// A notice drawn at once, left until the next frame.
void notice(const std::string& text);
// A path typed or picked from the folders below `start`; nothing when cancelled.
std::optional<std::string> file_selector(const Redraw& beneath, const std::string& title,
                                         const std::string& start);

// Lines of at most `width` columns, broken between words where it can.
std::vector<std::string> wrap(const std::string& text, int width);

}  // namespace orvane::selsync::ui
