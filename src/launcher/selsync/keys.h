#pragma once
// Keys as the terminal reports them, and what they mean in the file list.

#include "launcher/selsync/selsync_manager.h"

namespace orvane::selsync {

struct Key {
    bool function = false;  // a curses key code (KEY_...), else a character
    int code = 0;
};

inline constexpr int CTRL_C = 3;
inline constexpr int CTRL_N = 14;
inline constexpr int CTRL_P = 16;
inline constexpr int CTRL_S = 19;
inline constexpr int CTRL_U = 21;
inline constexpr int CTRL_X = 24;
inline constexpr int ESCAPE = 27;
inline constexpr int TAB = 9;

ListKey list_key(Key key);
// Backspace comes as KEY_BACKSPACE, DEL (127) or ^H (8), depending on the terminal.
bool is_backspace(Key key);
bool is_enter(Key key);
// Shift-Tab.
bool is_back_tab(Key key);

}  // namespace orvane::selsync
