// Stops the tills and the cloud stand-in that the global set-up started.
const { execFileSync } = require('child_process');
const path = require('path');
const { state } = require('./tills');

module.exports = async () => {
  let s;
  try {
    s = state();
  } catch (e) {
    return;
  }
  // Each till was spawned detached, so it leads a process group of its own; the group is stopped whole,
  // because a till started through faketime is faketime's child, and faketime does not pass the signal on.
  for (const till of Object.values(s.tills)) {
    try {
      process.kill(-till.pid, 'SIGTERM');
    } catch (e) {
      // already gone
    }
  }
  if (s.mail) {
    try {
      process.kill(-s.mail.pid, 'SIGTERM');  // its process group: the shell, its sleep and the server
    } catch (e) {
      // already gone
    }
  }
  if (s.disk) {
    // Detached at once: the killed till may still hold its files for a moment.
    try {
      execFileSync('umount', ['-l', s.disk.dir], { stdio: 'inherit' });
    } catch (e) {
      console.error(`could not unmount ${s.disk.dir}: ${e.message}`);
    }
  }
  const source = process.env.KOV_SOURCE_DIR || path.join(__dirname, '..', '..');
  execFileSync('bash', [path.join(source, 'cloud/scripts/cluster.sh'), 'stop', s.cloud.dir], { stdio: 'inherit' });
};
