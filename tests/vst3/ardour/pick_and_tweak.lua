-- A new session: Quelto inserted on a MIDI track, a factory program picked at once, four
-- parameters tweaked, the session saved. Arguments: session folder, session name.
AudioEngine:set_backend ("None (Dummy)", "", "")
create_session (arg[1], arg[2], 48000)
local info = ARDOUR.LuaAPI.new_plugin_info ("Quelto", ARDOUR.PluginType.VST3)
assert (not info:isnil (), "Quelto not found")
local midi = ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1)
local stereo = ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2)
local track = Session:new_midi_track (midi, stereo, true, info, nil, nil, 1, "Q",
                                      ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
local processor = track:nth_plugin (0)
local plugin = processor:to_insert ():plugin (0)
local function index (label)
  for i = 0, plugin:parameter_count () - 1 do
    if plugin:parameter_label (i) == label then return i end
  end
  error ("no parameter " .. label)
end

assert (plugin:load_preset (plugin:preset_by_label ("Steel: Music Box")))
ARDOUR.LuaAPI.usleep (300000)
for _, tweak in ipairs ({ { "Hardness", 0.9 }, { "Decay", 0.2 }, { "Body mix", 0.5 }, { "Width", 0.9 } }) do
  ARDOUR.LuaAPI.set_processor_param (processor, index (tweak[1]), tweak[2])
end
ARDOUR.LuaAPI.usleep (300000)
Session:save_state ("", false, false, false, false, false)
close_session ()
