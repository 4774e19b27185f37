-- Loaded before the generated schema: the tables it registers get no arrival stamp, as in a cloud
-- whose tables predate it. The pull's fallback to the look-back rule is tested against this cloud.
DROP TRIGGER IF EXISTS kov_install_arrival_stamp ON kov_cloud.synced_table;
