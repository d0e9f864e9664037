// Native message dialogs shown without the application's window.
#include "notice.hpp"

#include <gtk/gtk.h>

namespace norvela {

void show_notice(const std::string& title, const std::string& message, const std::string& detail, bool error) {
  // Without a display gtk_init_check fails and the notice is dropped without a word.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // gtk_dialog_run runs its own loop until the user closes the dialog, so this call returns only
  // then.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace norvela
