// An AppIndicator library whose indicators cannot be built: every function the program looks up
// exists, and making an indicator answers none. Found first through LD_LIBRARY_PATH.
extern "C" {
void* app_indicator_new(const char*, const char*, int) { return nullptr; }
void app_indicator_set_status(void*, int) {}
void app_indicator_set_menu(void*, void*) {}
void app_indicator_set_title(void*, const char*) {}
void app_indicator_set_icon_theme_path(void*, const char*) {}
}
