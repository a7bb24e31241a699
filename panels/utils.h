#pragma once

#include <QString>

// Where recordings go unless the user chose the current directory: the first
// application-local data location (~/.local/share/Veltr/BRYTH on Linux).
QString getStorageLocation();
