# The names the program and its installer share, in one place: the C++
# build gets them as the header app/names.hpp (made from app/names.hpp.in),
# makensis as defines.
set(TIVAX_PRODUCT_NAME "Tivax")              # window title, install folder, shortcut, installed-apps entry
set(TIVAX_PROGRAM_NAME "tivax")              # the executable (tivax.exe), the name the guard counts
set(TIVAX_APP_FOLDER_NAME "Tivax")           # the app-data folder
set(TIVAX_WEBVIEW_FOLDER_NAME "WBV_Tivax")   # the web-view data folder, beside it
set(TIVAX_SETTINGS_FILE_NAME "config.json")  # the settings file, in the app-data folder
