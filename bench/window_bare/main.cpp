// The yardstick of the window benchmark: the least a WebKitGTK window can
// be. One 960 x 600 window, centred, showing an empty page (dark, so that
// its first frame can be told from the white window behind it). Ends when
// the window closes or on SIGTERM.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><html style=\"background:#000\"><head><meta charset=\"utf-8\"></head>"
                            "<body></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
