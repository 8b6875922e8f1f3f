-- The session reopened, given time to run, and saved again as the snapshot "reopened".
-- Arguments: session folder, session name.
AudioEngine:set_backend ("None (Dummy)", "", "")
load_session (arg[1], arg[2])
ARDOUR.LuaAPI.usleep (500000)
Session:save_state ("reopened", false, false, false, false, false)
close_session ()
