/*
 * Shows the selective-sync form on the terminal and turns keys into calls on SelSyncManager, which
 * holds the tree, the cursor and the check boxes. The form is at the same time the manager's
 * dialog provider, so control passes both ways: a key goes to the manager, which may come back to
 * ask a question or show a notice. Each turn of the loop redraws everything from the manager's
 * present state and then waits for one key. run_browser brackets all this with starting and
 * stopping the terminal.
 */
#include "launcher/selsync/browser.h"

#include <algorithm>
#include <memory>

#include "launcher/selsync/keys.h"
#include "launcher/selsync/widgets.h"

namespace orvane::selsync {

namespace {

// Which part of the form takes the keys; Tab goes round them in this order.
enum class Focus { AUTO_SYNC_PARTIAL, DOWNLOAD_NEW_ROOT_CHILDREN, LIST, OK };
constexpr Focus FOCUS_ORDER[] = {Focus::AUTO_SYNC_PARTIAL, Focus::DOWNLOAD_NEW_ROOT_CHILDREN,
                                 Focus::LIST, Focus::OK};

// The smallest size at which the layout is drawn: with 14 lines the list still has three rows, as
// list_bottom is 7 and list_rows is 7 - 3 - 1.
constexpr int MIN_LINES = 14;
constexpr int MIN_COLUMNS = 40;
constexpr const char* OK_BUTTON = "< OK >";
constexpr const char* MENU_HINT = "^X: Menu";

class Form : public SelSyncDialogs {
  public:
    // The manager receives a reference to a form still under construction, and its constructor
    // only stores it. Dialogs are first used from open(), once every member exists.
    explicit Form(const Account& account, SelSyncIpc& ipc) : manager_(account, ipc, *this) {}

    int run() {
        // The empty form is drawn before open(), because loading the tree waits for replies and
        // the screen would otherwise show nothing.
        draw();
        ui::end_frame();
        manager_.open();
        while (true) {
            draw();
            ui::end_frame();
            const Key key = ui::read_key();
            // No work is needed for a resize: going round the loop draws the form at the new size.
            if (ui::is_resize(key)) continue;
            // Tested before the size check, so the user can leave even when the terminal is too
            // small. Leaves without saving, with status 1.
            if (!key.function && key.code == CTRL_C) return 1;
            // Keys are not acted on blind while the form cannot be shown.
            if (too_small()) continue;
            if (!key.function && key.code == CTRL_X) {
                open_menu();
                continue;
            }
            if ((!key.function && key.code == TAB) || is_back_tab(key)) {
                move_focus(is_back_tab(key) ? -1 : 1);
                continue;
            }
            // With the list in focus, the remaining keys belong to the manager, arrows included;
            // only Tab and Shift-Tab move the focus out of it.
            if (focus_ == Focus::LIST) {
                manager_.handle(list_key(key), list_rows());
                continue;
            }
            const ListKey meaning = list_key(key);
            if (focus_ == Focus::OK) {
                // Enter only: a space meant for the list must not leave the browser.
                if (meaning == ListKey::ENTER) {
                    // Status 0 is returned only after a successful save; otherwise the form stays
                    // open with the choices still there.
                    if (manager_.save_and_leave()) return 0;
                    message(ERROR_TITLE,
                            "Sorry, the changes could not be saved. Please try again.");
                }
                continue;
            }
            const CheckBox box = focus_ == Focus::AUTO_SYNC_PARTIAL
                                     ? CheckBox::AUTO_SYNC_PARTIAL
                                     : CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN;
            if (meaning == ListKey::TOGGLE || meaning == ListKey::ENTER)
                manager_.set_check_box(box, !manager_.check_box(box));
            // On a check box the arrows move the focus, as there is no cursor to move.
            if (meaning == ListKey::DOWN) move_focus(1);
            if (meaning == ListKey::UP) move_focus(-1);
        }
    }

    void message(const std::string& title, const std::string& text) override {
        // The dialog gets a way to draw the form, so that it can be painted again behind the box.
        ui::dialog([this] { draw(); }, title, text, false);
    }
    bool confirm(const std::string& title, const std::string& text) override {
        return ui::dialog([this] { draw(); }, title, text, true);
    }
    std::optional<std::string> choose_path(const std::string& title,
                                           const std::string& start) override {
        return ui::file_selector([this] { draw(); }, title, start);
    }
    void notice(const std::string& text) override {
        draw();
        ui::notice(text);
    }

  private:
    static bool too_small() { return ui::lines() < MIN_LINES || ui::columns() < MIN_COLUMNS; }
    int list_rows() const { return std::max(1, list_bottom() - 3 - 1); }
    // The list's frame ends six lines above the bottom; the Legend and Controls boxes fill those.
    int list_bottom() const { return ui::lines() - 7; }

    void move_focus(int step) {
        const int count = static_cast<int>(std::size(FOCUS_ORDER));
        int at = 0;
        for (int i = 0; i < count; ++i)
            if (FOCUS_ORDER[i] == focus_) at = i;
        // Adding count keeps the dividend from going negative: from the first entry with step -1
        // this is (0 - 1 + 4) % 4 = 3, the OK button.
        focus_ = FOCUS_ORDER[(at + step + count) % count];
    }

    void open_menu() {
        auto entries = manager_.menu();
        std::vector<std::string> labels;
        for (const auto& e : entries) labels.push_back(e.label);
        auto chosen = ui::menu([this] { draw(); }, "Menu", labels);
        // The chosen index refers to the same entries the labels were built from, so both lists
        // must keep one order.
        if (chosen) manager_.run(entries[*chosen]);
    }

    void draw() {
        ui::begin_frame();
        const int height = ui::lines();
        const int width = ui::columns();
        if (too_small()) {
            const auto text = ui::wrap("The terminal is too small for the browser.", width);
            for (size_t i = 0; i < text.size(); ++i)
                ui::put(static_cast<int>(i), 0, text[i], width);
            return;
        }
        // Title line: the form's title, the menu key on the right.
        const int hint = static_cast<int>(std::string(MENU_HINT).size());
        ui::put(0, 0, std::string(static_cast<size_t>(width), ' '), width, ui::Style::REVERSE);
        // The title is cut before the hint: at 80 columns it may fill columns 1 to 69, column 70
        // stays blank and the eight-character hint starts at 71.
        ui::put(0, 1, manager_.form_title(), width - hint - 3, ui::Style::REVERSE);
        ui::put(0, width - hint - 1, MENU_HINT, hint, ui::Style::REVERSE);

        const int ok_width = static_cast<int>(std::string(OK_BUTTON).size());
        // Leaves a blank column between the label and the OK button, which shares the first check
        // box's line.
        const int label_width = width - ok_width - 3;
        check_box(1, AUTO_SYNC_PARTIAL_LABEL, CheckBox::AUTO_SYNC_PARTIAL, Focus::AUTO_SYNC_PARTIAL,
                  label_width);
        check_box(2, DOWNLOAD_NEW_ROOT_CHILDREN_LABEL, CheckBox::DOWNLOAD_NEW_ROOT_CHILDREN,
                  Focus::DOWNLOAD_NEW_ROOT_CHILDREN, label_width);
        ui::put(1, width - ok_width - 1, OK_BUTTON, ok_width,
                focus_ == Focus::OK ? ui::Style::REVERSE : ui::Style::NORMAL);

        const int top = 3;
        ui::box(top, 0, list_bottom() - top + 1, width, manager_.list_title());
        std::vector<ui::ListItem> items;
        for (auto& line : manager_.lines())
            items.push_back({std::move(line.mark), std::move(line.text)});
        list_.draw(top + 1, 2, list_rows(), width - 4, items, manager_.cursor(),
                   focus_ == Focus::LIST);

        // The two lower boxes take the last six lines, two of them borders, which is just enough
        // for the four control lines.
        const int bottom = list_bottom() + 1;
        const int half = width / 2;
        ui::box(bottom, 0, height - bottom, half, "Legend");
        const char* legend[] = {"[X] selected", "[/] partially selected", "[ ] not selected"};
        for (int i = 0; i < 3; ++i) ui::put(bottom + 1 + i, 2, legend[i], half - 4);
        // Uses width - half rather than half, so an odd column goes to the right box and the frame
        // reaches the edge.
        ui::box(bottom, half, height - bottom, width - half, "Controls");
        const char* controls[] = {"SPACE: Toggle selective sync", "ENTER: Enter folder",
                                  "BACKSPACE: Return to last folder",
                                  "^S: Sync folder to custom location..."};
        for (int i = 0; i < 4; ++i)
            ui::put(bottom + 1 + i, half + 2, controls[i], width - half - 4);
    }

    void check_box(int y, const char* label, CheckBox box, Focus focus, int width) {
        const std::string text = std::string(manager_.check_box(box) ? "[X] " : "[ ] ") + label;
        ui::put(y, 1, text, width, focus_ == focus ? ui::Style::REVERSE : ui::Style::NORMAL);
    }

    SelSyncManager manager_;
    ui::ListView list_;
    Focus focus_ = Focus::LIST;
};

}  // namespace

int run_browser(const Account& account, SelSyncIpc& ipc) {
    ui::start_terminal();
    int status = 1;
    try {
        Form form(account, ipc);
        status = form.run();
    } catch (...) {
        // The terminal is restored before the exception travels on, so that any message printed
        // further up appears on a normal screen.
        ui::stop_terminal();
        throw;
    }
    ui::stop_terminal();
    return status;
}

}  // namespace orvane::selsync
