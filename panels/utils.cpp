/*
 * Returns the recording storage location, taken from the recording settings' default data folder.
 */
#include "utils.h"

#include "recordingsettings.h"

QString getStorageLocation() {
    return defaultDataFolder();
}
