/*
 * Translates raw terminal keys into the file list's commands. A key is either a curses code or a
 * character, and the function flag decides which table applies, so equal numbers of the two kinds
 * are not confused.
 */
#include "launcher/selsync/keys.h"

// Both must be defined before the curses header: the first exposes its wide-character interface,
// the second keeps it from defining macros for its function names.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

namespace orvane::selsync {

bool is_backspace(Key key) {
    return key.function ? key.code == KEY_BACKSPACE : key.code == 127 || key.code == 8;
}

bool is_enter(Key key) {
    return key.function ? key.code == KEY_ENTER : key.code == '\n' || key.code == '\r';
}

bool is_back_tab(Key key) {
    return key.function && key.code == KEY_BTAB;
}

ListKey list_key(Key key) {
    // Backspace and Enter can arrive as either kind of key, so they are settled before the split
    // below.
    if (is_backspace(key)) return ListKey::BACK;
    if (is_enter(key)) return ListKey::ENTER;
    if (key.function) {
        switch (key.code) {
            case KEY_UP:
                return ListKey::UP;
            case KEY_DOWN:
                return ListKey::DOWN;
            case KEY_PPAGE:
                return ListKey::PAGE_UP;
            case KEY_NPAGE:
                return ListKey::PAGE_DOWN;
            case KEY_HOME:
                return ListKey::HOME;
            case KEY_END:
                return ListKey::END;
            default:
                return ListKey::NONE;
        }
    }
    switch (key.code) {
        case ' ':
        // Only the lower-case letter toggles; "X" falls through to NONE.
        case 'x':
            return ListKey::TOGGLE;
        case CTRL_P:
            return ListKey::UP;
        case CTRL_N:
            return ListKey::DOWN;
        case CTRL_S:
            return ListKey::SYNC_TO_LOCATION;
        default:
            return ListKey::NONE;
    }
}

}  // namespace orvane::selsync
