// A GTK 3 window that shows lines of text for the screen-reading tests, drawn by Pango in the fonts and
// pixel sizes it is given on panels of a light or a dark theme.
//   velkor_text_window --x X --y Y --width W --height H
//                      [--panel <x> <y> <w> <h> light|dark]... [--line <x> <y> <px> <family> <text>]...
// A line is drawn in the ink of the panel under its top-left corner (light: near black on near white; dark:
// near white on near black). Its log lines:
//   ink <index> <x> <y> <w> <h>   each line's ink rectangle inside the window, once, after the first paint
//   at <x> <y>                    the window's inside in root coordinates, after each change
//   ready <window id>             painted and shown
//   button_press <button> <root x> <root y> / button_release ...   a pointer button over the window
// It ends when its standard input closes.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kLightPaper{0.965, 0.965, 0.957}, kLightInk{0.118, 0.118, 0.118};
constexpr Rgb kDarkPaper{0.125, 0.129, 0.141}, kDarkInk{0.910, 0.918, 0.929};

struct Panel {
  int x, y, w, h;
  bool dark;
};
struct Line {
  int x, y, px;
  std::string family, text;
};

std::vector<Panel> panels;
std::vector<Line> lines;
bool painted = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool dark_at(int x, int y) {
  bool dark = false;
  for (const Panel& p : panels) {
    if (x >= p.x && x < p.x + p.w && y >= p.y && y < p.y + p.h) dark = p.dark;
  }
  return dark;
}

void set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer) {
  set(cr, kLightPaper);
  cairo_paint(cr);
  for (const Panel& p : panels) {
    set(cr, p.dark ? kDarkPaper : kLightPaper);
    cairo_rectangle(cr, p.x, p.y, p.w, p.h);
    cairo_fill(cr);
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(l.family.c_str());
    pango_font_description_set_absolute_size(font, l.px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, l.text.c_str(), -1);
    set(cr, dark_at(l.x, l.y) ? kDarkInk : kLightInk);
    cairo_move_to(cr, l.x, l.y);
    pango_cairo_show_layout(cr, layout);
    if (!painted) {
      PangoRectangle ink, logical;
      pango_layout_get_pixel_extents(layout, &ink, &logical);
      say("ink " + std::to_string(i) + " " + std::to_string(l.x + ink.x) + " " + std::to_string(l.y + ink.y) + " " +
          std::to_string(ink.width) + " " + std::to_string(ink.height));
    }
    pango_font_description_free(font);
    g_object_unref(layout);
  }
  if (!painted) {
    painted = true;
    // The paint reaches the server before the window is announced.
    gdk_display_sync(gtk_widget_get_display(area));
    say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(area)))));
  }
  return FALSE;
}

gboolean on_configure(GtkWidget* window, GdkEvent*, gpointer) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  say("at " + std::to_string(x) + " " + std::to_string(y));
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer) {
  // GTK adds a second press event for a double click: only the presses and releases the server sent.
  if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return FALSE;
  say(std::string(e->type == GDK_BUTTON_RELEASE ? "button_release " : "button_press ") + std::to_string(e->button) +
      " " + std::to_string(static_cast<int>(e->x_root)) + " " + std::to_string(static_cast<int>(e->y_root)));
  return FALSE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* text = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  g_free(text);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int x = 0, y = 0, width = 400, height = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto number = [&](int k) { return std::atoi(argv[i + k]); };
    if (a == "--x" && i + 1 < argc) {
      x = number(1), i += 1;
    } else if (a == "--y" && i + 1 < argc) {
      y = number(1), i += 1;
    } else if (a == "--width" && i + 1 < argc) {
      width = number(1), i += 1;
    } else if (a == "--height" && i + 1 < argc) {
      height = number(1), i += 1;
    } else if (a == "--panel" && i + 5 < argc) {
      panels.push_back({number(1), number(2), number(3), number(4), std::string(argv[i + 5]) == "dark"});
      i += 5;
    } else if (a == "--line" && i + 5 < argc) {
      lines.push_back({number(1), number(2), number(3), argv[i + 4], argv[i + 5]});
      i += 5;
    } else {
      std::fprintf(stderr, "velkor_text_window: unexpected argument %s\n", a.c_str());
      return 2;
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velkor text");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, width, height);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), nullptr);
  gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
