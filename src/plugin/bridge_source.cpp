/*
 * Hands each panel call straight to the bridge and keeps no value of its own, so a read gives what
 * the bridge holds at that moment and a write has no second copy to update.
 */
#include "plugin/bridge_source.h"

float BridgeSource::getParam(int index) const {
    return bridge_.getParam(index);
}
void BridgeSource::setParam(int index, float value) {
    bridge_.setParam(index, value);
}
int BridgeSource::paramFontPx() const {
    return bridge_.paramFontPx();
}
std::uint64_t BridgeSource::framesOut() const {
    return bridge_.framesOut();
}
bool BridgeSource::videoActive() const {
    return bridge_.videoActive();
}
bool BridgeSource::companionAliveForUi() {
    return bridge_.companionAliveForUi();
}
std::string BridgeSource::subtitlePath() const {
    return bridge_.subtitlePath();
}
void BridgeSource::setSubtitlePath(const std::string& path) {
    bridge_.setSubtitlePath(path);
}
