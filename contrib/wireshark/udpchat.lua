-- Wireshark dissector for udpchat datagrams on UDP port 7000.
--
-- Load it for one run with  wireshark -X lua_script:udpchat.lua  (tshark takes the same option),
-- or copy it into the personal Lua plugins folder (~/.local/lib/wireshark/plugins/).
--
-- A udpchat datagram has no header: the message text in Windows-1251, the 11-byte label
-- " мой адрес=" (also Windows-1251), the sender's address as dotted decimal text (empty until
-- the sender knows its own address), and one zero byte, which is the last byte of the payload.

local udpchat = Proto("udpchat", "udpchat message")

local f_text = ProtoField.string("udpchat.text", "Text")
local f_label = ProtoField.string("udpchat.label", "Address label")
local f_address = ProtoField.string("udpchat.address", "Sender address")
local f_terminator = ProtoField.uint8("udpchat.terminator", "Terminator", base.HEX)
local f_raw = ProtoField.string("udpchat.raw", "Raw text")
udpchat.fields = { f_text, f_label, f_address, f_terminator, f_raw }

-- Anyone may send to port 7000, so a foreign payload is worth a note, not an error.
local e_not_ours = ProtoExpert.new("udpchat.not_ours", "Payload does not have the udpchat layout",
                                   expert.group.PROTOCOL, expert.severity.NOTE)
udpchat.experts = { e_not_ours }

local LABEL = "\32\236\238\233\32\224\228\240\229\241\61"
local LABEL_LENGTH = #LABEL
local UDP_PORT = 7000

-- Windows-1251 0x80..0xFF as Unicode code points. 0x98 is unassigned in the code page and shows
-- as U+FFFD. Bytes below 0x80 are ASCII and pass through unchanged.
local CP1251_HIGH = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, -- 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, -- 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, -- 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, -- 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, -- A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, -- A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, -- B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, -- B8
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, -- C0
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, -- C8
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, -- D0
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, -- D8
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, -- E0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, -- E8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, -- F0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, -- F8
}

-- Wireshark 4.0 embeds Lua 5.2, which has no utf8 library; every code point above fits in
-- three UTF-8 bytes.
local function utf8_of(code)
    if code < 0x80 then
        return string.char(code)
    elseif code < 0x800 then
        return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
    end
    return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40,
                       0x80 + code % 0x40)
end

-- Keyed by the one-byte string, so that gsub can decode a whole text in one pass.
local UTF8_OF_BYTE = {}
for i, code in ipairs(CP1251_HIGH) do
    UTF8_OF_BYTE[string.char(0x7F + i)] = utf8_of(code)
end

local function from_cp1251(bytes)
    return (bytes:gsub("[\128-\255]", UTF8_OF_BYTE))
end

-- The sender writes four numbers 0..255 in plain decimal, without leading zeros.
local function is_dotted_quad(text)
    local parts = { text:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$") }
    if #parts ~= 4 then
        return false
    end
    for _, part in ipairs(parts) do
        if #part > 3 or tonumber(part) > 255 or (#part > 1 and part:sub(1, 1) == "0") then
            return false
        end
    end
    return true
end

-- The label's last occurrence is the real one: the text may hold the same bytes, the address
-- cannot.
local function find_last(haystack, needle)
    for start = #haystack - #needle + 1, 1, -1 do
        if haystack:sub(start, start + #needle - 1) == needle then
            return start
        end
    end
    return nil
end

-- Returns the text's length in bytes and the address text, or nil when the payload is not a
-- udpchat datagram.
local function split(bytes)
    local length = #bytes
    if length < LABEL_LENGTH + 1 or bytes:find("\0", 1, true) ~= length then
        return nil
    end
    local body = bytes:sub(1, length - 1)
    local label_at = find_last(body, LABEL)
    if not label_at then
        return nil
    end
    local address = body:sub(label_at + LABEL_LENGTH)
    if address ~= "" and not is_dotted_quad(address) then
        return nil
    end
    return label_at - 1, address
end

local function show_raw(tvb, pinfo, tree, bytes)
    local zero = bytes:find("\0", 1, true)
    local raw_length = zero and zero - 1 or #bytes
    local raw = from_cp1251(bytes:sub(1, raw_length))
    local item
    if tvb:len() > 0 then
        item = tree:add(f_raw, tvb(0, raw_length), raw)
    else
        item = tree:add(f_raw, raw)
    end
    item:add_proto_expert_info(e_not_ours)
    pinfo.cols.info = "Not a udpchat datagram: " .. raw
end

function udpchat.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "udpchat"
    -- Wireshark hands an empty UDP payload to no one today; should it ever, show it as foreign.
    local bytes = tvb:len() > 0 and tvb:raw(0, tvb:len()) or ""
    local subtree = tree:add(udpchat, tvb())

    local text_length, address = split(bytes)
    if not text_length then
        show_raw(tvb, pinfo, subtree, bytes)
        return tvb:len()
    end

    local text = from_cp1251(bytes:sub(1, text_length))
    local address_at = text_length + LABEL_LENGTH
    subtree:add(f_text, tvb(0, text_length), text)
    subtree:add(f_label, tvb(text_length, LABEL_LENGTH), from_cp1251(LABEL))
    subtree:add(f_address, tvb(address_at, #address), address)
    subtree:add(f_terminator, tvb(address_at + #address, 1))

    local from = address ~= "" and address or "(no address)"
    subtree:append_text(", From: " .. from)
    pinfo.cols.info = from .. ": " .. text
    return tvb:len()
end

DissectorTable.get("udp.port"):add(UDP_PORT, udpchat)
