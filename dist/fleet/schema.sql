-- The fleet's records in PostgreSQL: one row per record a collector took,
-- written by the collector's rsyslog (dist/fleet/rsyslog-fleet-collector.conf)
-- through dodarir_fleet_add. Columns, the key of a record and example
-- queries: docs/fleet.md. Run once per database:
--   psql -v ON_ERROR_STOP=1 -d fleet -f schema.sql

CREATE TABLE IF NOT EXISTS dodarir_record (
    id          bigserial PRIMARY KEY,
    received    timestamptz NOT NULL DEFAULT now(), -- the row written
    collector   text NOT NULL,      -- the collector that took the record
    host        text NOT NULL,      -- the sending switch's host name
    facility    text,               -- local0 .. local7
    reported    timestamptz,        -- when the switch's rsyslog took it
    parse       text NOT NULL CHECK (parse IN ('fields', 'header', 'none')),
    time        timestamptz,        -- the line's time stamp (UTC, microseconds)
    text_id     text,
    seq         bigint,             -- the sender's sequence number
    switch      text,               -- the switch name the line carries
    severity    text,               -- CRITICAL ERROR WARNING INFO, or SEV<n>
    message     text,               -- the message text
    args        jsonb,              -- {"name": value}: numbers, strings
    arg_types   jsonb,              -- {"name": "string"|"int"|"int2"|"double"}
    raw         text NOT NULL,      -- the line as it arrived, always
    parse_error text                -- why a line that looked whole was not taken apart
);

-- The key of a record: a record that RELP sent again after a broken
-- connection arrives with the same three (possibly at the other collector).
CREATE INDEX IF NOT EXISTS dodarir_record_key ON dodarir_record (host, reported, md5(raw));
CREATE INDEX IF NOT EXISTS dodarir_record_switch_time ON dodarir_record (switch, time);
CREATE INDEX IF NOT EXISTS dodarir_record_text_id_time ON dodarir_record (text_id, time);
CREATE INDEX IF NOT EXISTS dodarir_record_critical ON dodarir_record (time)
    WHERE severity = 'CRITICAL';

-- Each record once: the first row of each key.
CREATE OR REPLACE VIEW dodarir_record_once AS
    SELECT DISTINCT ON (host, reported, md5(raw)) *
    FROM dodarir_record
    ORDER BY host, reported, md5(raw), id;

-- A time stamp, or NULL when the text is none.
CREATE OR REPLACE FUNCTION dodarir_fleet_ts(value text) RETURNS timestamptz
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
    RETURN value::timestamptz;
EXCEPTION WHEN others THEN
    RETURN NULL;
END $$;

-- An argument's text as its catalog type gives it in JSON: a number for the
-- integers and a finite double, the text itself otherwise (a string; a
-- double's inf or nan). Raises on an integer that is not one.
CREATE OR REPLACE FUNCTION dodarir_fleet_arg(value text, type text) RETURNS jsonb
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
    IF type IN ('int', 'int2') THEN
        RETURN to_jsonb(value::integer);
    ELSIF type = 'double' AND value ~ '^[-+]?[0-9.]+(e[-+]?[0-9]+)?$' THEN
        RETURN to_jsonb(value::double precision);
    END IF;
    RETURN to_jsonb(value);
END $$;

-- Takes one record as the collector writes it (a JSON object, as text) and
-- inserts its row. Never refuses a record: what cannot be converted is kept
-- whole with parse 'none' and the reason, so a bad line never stops the
-- collector's input (which waits on this statement).
CREATE OR REPLACE FUNCTION dodarir_fleet_add(rec_text text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    rec jsonb;
    types jsonb := NULL;
    args jsonb := NULL;
    t text;
BEGIN
    BEGIN
        rec := rec_text::jsonb;
    EXCEPTION WHEN others THEN
        INSERT INTO dodarir_record (collector, host, parse, raw, parse_error)
        VALUES ('?', '?', 'none', rec_text, 'not a JSON object: ' || SQLERRM);
        RETURN;
    END;
    BEGIN
        IF rec->>'parse' = 'fields' THEN
            types := '{}'::jsonb;
            args := '{}'::jsonb;
            FOREACH t IN ARRAY string_to_array(coalesce(rec->>'arg_types', ''), ',') LOOP
                types := types || jsonb_build_object(split_part(t, ':', 1), split_part(t, ':', 2));
            END LOOP;
            FOR t IN SELECT jsonb_object_keys(types) LOOP
                IF rec->'args' ? t THEN
                    args := args || jsonb_build_object(t,
                        dodarir_fleet_arg(rec->'args'->>t, types->>t));
                END IF;
            END LOOP;
        END IF;
        INSERT INTO dodarir_record (collector, host, facility, reported, parse, time, text_id,
                                    seq, switch, severity, message, args, arg_types, raw)
        VALUES (rec->>'collector', coalesce(rec->>'host', ''), rec->>'facility',
                (rec->>'reported')::timestamptz, rec->>'parse',
                CASE WHEN rec->>'parse' <> 'none' THEN
                    regexp_replace(rec->>'time',
                        '^([0-9]{4})/([0-9]{2})/([0-9]{2})-([0-9:.]+)$', '\1-\2-\3 \4+00')::timestamptz
                END,
                rec->>'text_id', (rec->>'seq')::bigint, rec->>'switch', rec->>'severity',
                rec->>'message', args, types, coalesce(rec->>'raw', ''));
    EXCEPTION WHEN others THEN
        INSERT INTO dodarir_record (collector, host, facility, reported, parse, raw, parse_error)
        VALUES (coalesce(rec->>'collector', '?'), coalesce(rec->>'host', ''), rec->>'facility',
                dodarir_fleet_ts(rec->>'reported'), 'none', coalesce(rec->>'raw', rec_text),
                SQLERRM);
    END;
END $$;
