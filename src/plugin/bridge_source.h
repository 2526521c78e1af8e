#pragma once
// Where the bridge and the editor meet: the panel's Source, forwarding every
// read and write to one instance's bridge. Host UI thread only, like the
// panel; the bridge must outlive it (both live in the never-freed Instance).

#include "bridge/video_bridge.h"
#include "editor/panel.h"

class BridgeSource final : public panel::Source {
public:
    explicit BridgeSource(VideoBridge& bridge) : bridge_(bridge) {}
    float getParam(int index) const override;
    void setParam(int index, float value) override;
    int paramFontPx() const override;
    std::uint64_t framesOut() const override;
    bool videoActive() const override;
    bool companionAliveForUi() override;
    std::string subtitlePath() const override;
    void setSubtitlePath(const std::string& path) override;

private:
    VideoBridge& bridge_;
};
