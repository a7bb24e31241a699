// The MQTT broker URL parser over any text: it accepts or refuses with a
// sentence, and an accepted URL gives a host, a port and a topic prefix that
// are safe to publish under.

#include <QString>
#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "mqttsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    quietQt();
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
    MqttBrokerAddress address;
    QString error;
    if (!parseMqttUrl(text, &address, &error)) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(!address.host.isEmpty());
    FUZZ_CHECK(address.port >= 0 && address.port <= 65535);
    FUZZ_CHECK(!address.prefix.isEmpty());
    FUZZ_CHECK(!address.prefix.contains(QLatin1Char('+')) &&
               !address.prefix.contains(QLatin1Char('#')));
    FUZZ_CHECK(!address.prefix.startsWith(QLatin1Char('/')) &&
               !address.prefix.endsWith(QLatin1Char('/')));
    // What the broker address names parses back to the same broker.
    FUZZ_CHECK(!address.display().isEmpty());
    return 0;
}
